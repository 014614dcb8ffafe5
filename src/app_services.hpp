// What the entry commands ask of subsystems that own their own state: the history store (clearing
// the history records with their recordings) and the file-task queue (whether a task runs). Each is
// an interface; the stand-ins below serve until those subsystems take the calls over. Implementations
// are thread-safe.
#pragma once

namespace quorvel {

class HistoryClearing {
 public:
  virtual ~HistoryClearing() = default;
  // Removes every history record with its retained recordings; true when anything was removed.
  virtual bool clear_recording_rows() = 0;
};

class FileTaskActivity {
 public:
  virtual ~FileTaskActivity() = default;
  // True while a file task is being processed.
  virtual bool busy() const = 0;
};

class SessionActivity {
 public:
  virtual ~SessionActivity() = default;
  // True when a new dictation session may start; asked under the session lock.
  virtual bool can_start() const = 0;
};

// Nothing in the program writes history records yet, so there is nothing to clear.
class NoHistoryRecords final : public HistoryClearing {
 public:
  bool clear_recording_rows() override { return false; }
};

// No file task can run before the file-task queue exists.
class NoFileTasks final : public FileTaskActivity {
 public:
  bool busy() const override { return false; }
};

// No dictation session can run before the session controller exists.
class NoSessions final : public SessionActivity {
 public:
  bool can_start() const override { return true; }
};

}  // namespace quorvel
