// The start-up of the application state that every front end shares (the program and
// quorvel-invoke): the store opened on the data directory, the history records an earlier run left
// unfinished repaired, and the history and the file-task queue put in their places in the
// AppContext. Runs once, on the starting thread, before any command. Opening failures throw the
// store's codes; repairs only log.
#pragma once

#include <memory>

#include "src/app_context.hpp"
#include "src/keychain_cache.hpp"
#include "src/platform/app_dirs.hpp"

namespace quorvel {

std::unique_ptr<AppContext> start_application(const platform::AppDirs& dirs, CredentialCache& credentials);

// The history store and the file-task queue of `app` over its own store; used by the start-up and
// by tests that build an AppContext themselves.
void install_history(AppContext& app, const platform::AppDirs& dirs);

}  // namespace quorvel
