/*
 * Keeps the import sessions in one map and leads each from its tables through a preview to a
 * commit. finish_preview stores the planned rows, begin_commit marks the session busy and hands
 * out what to write, and end_commit removes the session or frees it again, so the store's
 * transaction runs without the session mutex. Previewing, paging and starting a commit prune
 * first, so an idle session counts as expired even between two janitor ticks.
 */
#include "src/import/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "base/uuid.hpp"

namespace quorvel::import {
namespace {

// The tables are shared and immutable, so a preview or a commit that holds one keeps it alive
// after the session is erased.
struct ImportSession {
  std::optional<ImportPreview> preview;
  std::vector<SharedSource> sources;
  std::chrono::steady_clock::time_point last_use;
  ImportTarget target = ImportTarget::Vocabulary;
  bool busy = false;  // while a commit runs its transaction
};

[[noreturn]] void expired() { throw Failure("IMPORT_SESSION_EXPIRED"); }

}  // namespace

struct ImportManager::Shared {
  Shared(const runtime::Clock& clock, SessionTimes times) : clock(clock), times(times) {
    // Started in the body, when the mutex, the map and the flag it uses already exist.
    janitor = std::thread([this] { run_janitor(); });
  }

  ~Shared() {
    {
      MutexLock lock(mutex);
      // Set under the mutex, so the janitor cannot miss it between testing the flag and starting
      // to wait. The notification then spares the destructor a wait of up to one tick.
      stopping = true;
    }
    wake.notify_all();
    janitor.join();
  }

  void run_janitor() {
    MutexLock lock(mutex);
    while (!stopping) {
      // The wait releases the mutex, so other calls go on between ticks. Waking early only means
      // pruning early.
      wake.wait_for(mutex, times.janitor_tick);
      if (!stopping) prune();
    }
  }

  // Drops the sessions unused for the idle time; a last use the clock puts in the future is kept.
  void prune() QV_REQUIRES(mutex) {
    const auto now = clock.now();
    std::erase_if(sessions, [&](const auto& item) {
      const ImportSession& s = item.second;
      // The limit itself counts as idle: with 900 seconds, a session last used at second 100 goes
      // at second 1000. A busy session stays however long its transaction takes, so that
      // end_commit can still find it.
      return !s.busy && now >= s.last_use && now - s.last_use >= times.idle;
    });
  }

  // The reference holds only while the caller keeps the mutex, since another call may erase the
  // session afterwards.
  ImportSession& find(std::string_view id) QV_REQUIRES(mutex) {
    const auto found = sessions.find(id);
    if (found == sessions.end()) expired();
    return found->second;
  }

  const runtime::Clock& clock;
  const SessionTimes times;
  Mutex mutex;
  std::map<std::string, ImportSession, std::less<>> sessions QV_GUARDED_BY(mutex);
  bool stopping QV_GUARDED_BY(mutex) = false;
  std::condition_variable_any wake;
  // Last, so that it ends before anything it reads goes.
  std::thread janitor;
};

ImportManager::ImportManager() : ImportManager(runtime::Clock::system(), SessionTimes{}) {}

ImportManager::ImportManager(const runtime::Clock& clock, SessionTimes times)
    : shared_(std::make_shared<Shared>(clock, times)) {}

std::string ImportManager::create(ImportTarget target, std::vector<SharedSource> sources) const {
  std::string id = uuid::hyphenated(uuid::random_v4());
  MutexLock lock(shared_->mutex);
  shared_->prune();
  shared_->sessions.insert_or_assign(id, ImportSession{std::nullopt, std::move(sources), shared_->clock.now(), target});
  return id;
}

PreviewPage ImportManager::page(std::string_view id, std::uint64_t offset, std::uint64_t limit,
                                std::optional<ImportRowStatus> status) const {
  MutexLock lock(shared_->mutex);
  shared_->prune();
  ImportSession& session = shared_->find(id);
  if (!session.preview) throw Failure("IMPORT_PREVIEW_REQUIRED");
  session.last_use = shared_->clock.now();

  std::vector<const ImportPreviewRow*> matching;
  for (const ImportPreviewRow& row : session.preview->rows)
    if (!status || row.status == *status) matching.push_back(&row);
  // The offset is clamped before the size is added, so a huge offset cannot overflow the sum. With
  // 450 matching rows, offset 400 and limit 500, the size becomes 200, the end 450, and the page
  // has 50 rows; an offset past the end gives an empty page.
  const std::uint64_t size = limit == 0 ? 1 : std::min(limit, kPreviewPageLimits.rows);
  PreviewPage page;
  page.total = matching.size();
  page.offset = std::min<std::uint64_t>(offset, matching.size());
  const std::uint64_t end = std::min<std::uint64_t>(page.offset + size, matching.size());
  for (std::uint64_t i = page.offset; i < end; ++i) page.rows.push_back(*matching[i]);
  return page;
}

void ImportManager::cancel(std::string_view id) const {
  MutexLock lock(shared_->mutex);
  const auto found = shared_->sessions.find(id);
  // A busy session is left to end_commit, so cancelling does not stop a commit that has begun.
  if (found != shared_->sessions.end() && !found->second.busy) shared_->sessions.erase(found);
}

bool ImportManager::clear_idle() const {
  MutexLock lock(shared_->mutex);
  const bool any = !shared_->sessions.empty();
  shared_->sessions.clear();
  return any;
}

// The first half of a preview: it names the target so that the caller can read the matching
// entries without this mutex. The touch keeps the session from idling out meanwhile, yet
// finish_preview looks it up again because it may have been removed.
ImportTarget ImportManager::begin_preview(std::string_view id) const {
  MutexLock lock(shared_->mutex);
  shared_->prune();
  ImportSession& session = shared_->find(id);
  session.last_use = shared_->clock.now();
  return session.target;
}

PlanCounts ImportManager::finish_preview(std::string_view id, std::string_view source_id,
                                         const ImportFieldMapping& mapping, DuplicatePolicy policy,
                                         const std::vector<storage::LocalEntry>& existing,
                                         std::int64_t existing_count) const {
  MutexLock lock(shared_->mutex);
  shared_->prune();
  ImportSession& session = shared_->find(id);
  if (session.busy) throw Failure("IMPORT_SESSION_BUSY");
  const auto source = std::find_if(session.sources.begin(), session.sources.end(),
                                   [&](const SharedSource& s) { return s->id == source_id; });
  if (source == session.sources.end()) throw Failure("IMPORT_SOURCE_NOT_FOUND");
  if (const auto code = check_mapping(session.target, mapping, (*source)->columns.size()))
    throw Failure(std::string(*code));
  ImportPlan plan = prepare_preview(session.target, **source, mapping, policy, existing, existing_count);
  // Replaces the earlier preview only once planning has succeeded; a failure above leaves the old
  // one in place.
  session.preview = ImportPreview{mapping, *source, std::move(plan.rows), policy};
  session.last_use = shared_->clock.now();
  return plan.counts;
}

CommitWork ImportManager::begin_commit(std::string_view id, DuplicatePolicy policy) const {
  MutexLock lock(shared_->mutex);
  shared_->prune();
  ImportSession& session = shared_->find(id);
  if (session.busy) throw Failure("IMPORT_SESSION_BUSY");
  if (!session.preview) throw Failure("IMPORT_PREVIEW_REQUIRED");
  // The stored rows were planned under the previewed policy, so committing under another would not
  // match what the user saw.
  if (session.preview->policy != policy) throw Failure("IMPORT_PREVIEW_STALE");
  session.busy = true;
  session.last_use = shared_->clock.now();
  return {session.target, session.preview->source, session.preview->mapping, session.preview->policy};
}

void ImportManager::end_commit(std::string_view id, bool committed) const {
  MutexLock lock(shared_->mutex);
  const auto found = shared_->sessions.find(id);
  // Gone only when the local data was cleared meanwhile.
  if (found == shared_->sessions.end()) return;
  if (committed) {
    shared_->sessions.erase(found);
    return;
  }
  found->second.busy = false;
  // Touched again, because a commit may outlast the idle time and the session would otherwise be
  // pruned before a retry.
  found->second.last_use = shared_->clock.now();
}

std::size_t ImportManager::session_count() const {
  MutexLock lock(shared_->mutex);
  return shared_->sessions.size();
}

}  // namespace quorvel::import
