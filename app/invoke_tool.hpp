// quorvel-invoke: runs the application's registered commands against a data directory, without a
// window. With a command on the line it runs that one call and prints the answer value (exit 0) or
// the error value (exit 1); without one it answers each request line of standard input with one
// line, in order. A developer and test tool only; the product's interface is the window shell.
#pragma once

#include <functional>
#include <optional>

#include "src/app/service_config.hpp"
#include "src/local_asr/package.hpp"

namespace quorvel {

struct AppContext;

// Runs once the application is open, before the start-up's account restore and the first command (a
// test build stores a user's session there).
using InvokePreparation = std::function<void(AppContext&)>;

// The tool's whole run on its command line, with the on-device package table and the service client
// configuration of the build it is part of.
int run_invoke_tool(int argc, char** argv, const std::optional<local_asr::PackageTable>& model_table,
                    const ServiceConfig& service);
int run_invoke_tool(int argc, char** argv, const std::optional<local_asr::PackageTable>& model_table,
                    const ServiceConfig& service, const InvokePreparation& prepare);

}  // namespace quorvel
