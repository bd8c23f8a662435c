/*
 * RecordingServices wraps another host::Services. Each override fills a Call and passes it to
 * Begin, which counts it per kind and matches the fault rules. It then either acts out the failure
 * or forwards to inner_, and Record appends the Call to the log and tells the observer. handles_
 * and blocks_ hold what was opened and allocated through the double, so Close and Release can turn
 * away unknown ones and the destructor can hand back what is left. last_failure_injected_ carries
 * an injected open or transfer failure over to the next LastErrorText.
 */
#include "support/recording_services.h"

#include <algorithm>
#include <cctype>

namespace test_support {

namespace {

// The length test comes first because the three-iterator std::equal would read past the end of b
// if b were shorter. Casting to unsigned char keeps tolower defined for bytes above 127 where char
// is signed.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The switch has a case for every enumerator, so "?" only comes back for a value cast from outside
// the enum.
std::string_view Name(CallKind kind) {
  switch (kind) {
    case CallKind::kAllocate:
      return "Allocate";
    case CallKind::kRelease:
      return "Release";
    case CallKind::kOpenForReading:
      return "OpenForReading";
    case CallKind::kCreateForWriting:
      return "CreateForWriting";
    case CallKind::kRead:
      return "Read";
    case CallKind::kWrite:
      return "Write";
    case CallKind::kFlush:
      return "Flush";
    case CallKind::kClose:
      return "Close";
    case CallKind::kDelete:
      return "Delete";
    case CallKind::kLastErrorText:
      return "LastErrorText";
    case CallKind::kFullPath:
      return "FullPath";
    case CallKind::kIsFolder:
      return "IsFolder";
    case CallKind::kCreateFolder:
      return "CreateFolder";
    case CallKind::kClaimStagingFolder:
      return "ClaimStagingFolder";
    case CallKind::kFindResource:
      return "FindResource";
    case CallKind::kLaunch:
      return "Launch";
    case CallKind::kOpenHeld:
      return "OpenHeld";
    case CallKind::kTempPath:
      return "TempPath";
  }
  return "?";
}

RecordingServices::RecordingServices(host::Services& inner) : inner_(inner) {}

// Calls inner_ directly, so nothing here is logged or faulted. Each Release sits in its own try,
// so one raising release neither stops the rest nor escapes the destructor.
RecordingServices::~RecordingServices() {
  for (const auto& [handle, path] : handles_) inner_.Close(handle);
  for (const auto& [block, size] : blocks_) {
    try {
      inner_.Release(const_cast<void*>(block));
    } catch (...) {
    }
  }
}

// Matches only call number nth of that kind. Rules are tried in the order added, and the first
// match wins.
void RecordingServices::FailCall(CallKind kind, int nth, Fault fault, std::uint32_t short_count) {
  rules_.push_back({kind, nth, false, fault, short_count});
}

// and_after makes calls after nth match too: FailFrom(kRead, 3) fails reads 3, 4, 5 and on.
void RecordingServices::FailFrom(CallKind kind, int nth, Fault fault, std::uint32_t short_count) {
  rules_.push_back({kind, nth, true, fault, short_count});
}

// The counters are kept, so a rule added afterwards still counts from the first call since
// construction or Reset.
void RecordingServices::ClearFaults() {
  rules_.clear();
}

std::vector<Call> RecordingServices::CallsOf(CallKind kind) const {
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.kind == kind) out.push_back(call);
  }
  return out;
}

// Uses find rather than operator[], so asking about a kind never called gives 0 without adding it
// to counts_.
int RecordingServices::CountOf(CallKind kind) const {
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<CallKind> RecordingServices::Kinds() const {
  std::vector<CallKind> out;
  for (const Call& call : calls_) out.push_back(call.kind);
  return out;
}

// Since the counters restart, a rule set before Reset can match again: FailCall(kWrite, 2) fails
// the second write after it.
void RecordingServices::Reset() {
  calls_.clear();
  counts_.clear();
}

void RecordingServices::AddResource(std::string type, std::string name,
                                    std::vector<std::uint8_t> bytes) {
  resources_.push_back({std::move(type), std::move(name), std::move(bytes)});
}

// Only IsFolder and CreateFolder read these tables. CreateFolder adds to folders_, so the table
// grows as a test runs.
void RecordingServices::SimulateFolders(char separator, std::set<std::string> folders,
                                        std::set<std::string> files) {
  simulate_folders_ = true;
  separator_ = separator;
  folders_ = std::move(folders);
  files_ = std::move(files);
}

// The counter goes up before matching, so nth is 1-based and counts faulted calls too. The
// returned pointer points into rules_ and holds only until a rule is added or cleared.
const RecordingServices::Rule* RecordingServices::Begin(Call& call) {
  call.nth = ++counts_[call.kind];
  for (const Rule& rule : rules_) {
    if (rule.kind != call.kind) continue;
    // With nth 2, a plain rule matches call 2 only. With and_after set, calls 2, 5 and 9 all
    // match.
    if (call.nth == rule.nth || (rule.and_after && call.nth > rule.nth)) {
      call.injected = true;
      if (rule.fault == Fault::kRaise) {
        // Recorded first, with injected set, so the log and the observer see the call even though
        // the raise skips the rest of the caller.
        Record(call);
        host::Raise<InjectedFault>("injected failure of " + std::string(Name(call.kind)) + " #" +
                                   std::to_string(call.nth));
      }
      return &rule;
    }
  }
  return nullptr;
}

void RecordingServices::Record(Call call) {
  calls_.push_back(std::move(call));
  if (observer_) observer_(calls_.back());
}

// Gives an empty string for a handle that was not opened through the double, including a -1 from a
// failed open.
std::string RecordingServices::PathOf(host::FileHandle file) const {
  const auto it = handles_.find(file);
  return it == handles_.end() ? std::string() : it->second;
}

// returned is 1 only on success. A raise from inner_ is logged with returned 0 and then passed on
// unchanged, and the block is tracked only once inner_ has handed it out.
void* RecordingServices::Allocate(std::size_t size) {
  Call call{CallKind::kAllocate};
  call.requested = size;
  if (Begin(call)) {
    Record(call);
    host::RaiseOutOfMemory();
  }
  void* block;
  try {
    block = inner_.Allocate(size);
  } catch (...) {
    Record(call);
    throw;
  }
  blocks_[block] = size;
  call.block = block;
  call.returned = 1;
  Record(call);
  return block;
}

// A null block skips the ownership check and goes to inner_.
void RecordingServices::Release(void* block) {
  Call call{CallKind::kRelease};
  call.block = block;
  if (Begin(call)) {
    Record(call);
    host::RaiseInvalidPointer();
  }
  // A block this double did not hand out, or handed out and took back
  // already, is rejected as the memory manager would: a double release
  // shows as EInvalidPointer instead of corrupting the heap.
  if (block && !blocks_.contains(block)) {
    call.returned = -1;
    Record(call);
    host::RaiseInvalidPointer();
  }
  // Release comes before erase, so if inner_ raises, the block stays in blocks_ and is still
  // counted live.
  inner_.Release(block);
  blocks_.erase(block);
  Record(call);
}

// The member pointer lets the three open kinds share one path. Only handles above 0 go into
// handles_, so a failed open leaves nothing for the destructor to close.
host::FileHandle RecordingServices::Open(
    CallKind kind, const std::string& path,
    host::FileHandle (host::Services::*open)(const std::string&)) {
  Call call{kind};
  call.path = path;
  if (Begin(call)) {
    // Marks the failure as injected so LastErrorText does not ask inner_, whose error state this
    // call never touched.
    last_failure_injected_ = true;
    call.returned = -1;
    Record(call);
    return -1;
  }
  last_failure_injected_ = false;
  const host::FileHandle handle = (inner_.*open)(path);
  if (handle > 0) handles_[handle] = path;
  call.handle = handle;
  call.returned = handle;
  Record(call);
  return handle;
}

host::FileHandle RecordingServices::OpenForReading(const std::string& path) {
  return Open(CallKind::kOpenForReading, path, &host::Services::OpenForReading);
}

host::FileHandle RecordingServices::CreateForWriting(const std::string& path) {
  return Open(CallKind::kCreateForWriting, path, &host::Services::CreateForWriting);
}

// Data is copied from buffer after the move, so it holds the bytes read for Read and the bytes
// written for Write, and only the first `moved` of them.
template <class Move>
std::int32_t RecordingServices::Transfer(CallKind kind, host::FileHandle file, const void* buffer,
                                         std::uint32_t count, Move move) {
  Call call{kind};
  call.handle = file;
  call.path = PathOf(file);
  call.requested = count;
  std::uint32_t asked = count;
  if (const Rule* rule = Begin(call)) {
    if (rule->fault != Fault::kShort) {
      last_failure_injected_ = true;
      call.returned = -1;
      Record(call);
      return -1;
    }
    // With count 500 and short_count 100, inner_ is asked for 100 and the caller gets at most 100
    // back. With count 40 it is asked for 40.
    asked = std::min(count, rule->short_count);
  }
  last_failure_injected_ = false;
  const std::int32_t moved = move(asked);
  call.returned = moved;
  // A zero or negative result copies nothing, so the bytes recorded never exceed what moved.
  if (record_data_ && moved > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    call.data.assign(bytes, bytes + moved);
  }
  Record(std::move(call));
  return moved;
}

std::int32_t RecordingServices::Read(host::FileHandle file, void* buffer, std::uint32_t count) {
  return Transfer(CallKind::kRead, file, buffer, count,
                  [&](std::uint32_t asked) { return inner_.Read(file, buffer, asked); });
}

std::int32_t RecordingServices::Write(host::FileHandle file, const void* buffer,
                                      std::uint32_t count) {
  return Transfer(CallKind::kWrite, file, buffer, count,
                  [&](std::uint32_t given) { return inner_.Write(file, buffer, given); });
}

void RecordingServices::Flush(host::FileHandle file) {
  Call call{CallKind::kFlush};
  call.handle = file;
  call.path = PathOf(file);
  // Under a fault the inner flush is skipped, but the call is still logged with injected set.
  if (!Begin(call)) inner_.Flush(file);
  Record(std::move(call));
}

void RecordingServices::Close(host::FileHandle file) {
  Call call{CallKind::kClose};
  call.handle = file;
  call.path = PathOf(file);
  // The rule found is ignored: an injected Close still closes, and Begin only sets injected.
  // Handles of 0 or below skip the ownership check and go on to inner_.
  Begin(call);
  // A handle this double did not hand out is not passed on: closing it
  // could close a descriptor that now belongs to someone else.
  if (file > 0 && !handles_.contains(file)) {
    call.returned = -1;
  } else {
    inner_.Close(file);
    handles_.erase(file);
  }
  Record(std::move(call));
}

void RecordingServices::Delete(const std::string& path) {
  Call call{CallKind::kDelete};
  call.path = path;
  if (!Begin(call)) inner_.Delete(path);
  Record(std::move(call));
}

std::string RecordingServices::LastErrorText() {
  Call call{CallKind::kLastErrorText};
  std::string text;
  // With a fault the answer is empty. Otherwise, after an injected open or transfer failure, the
  // fixed text stands in for the inner error text.
  if (!Begin(call)) text = last_failure_injected_ ? "Injected failure" : inner_.LastErrorText();
  call.text = text;
  Record(std::move(call));
  return text;
}

std::string RecordingServices::FullPath(const std::string& path) {
  Call call{CallKind::kFullPath};
  call.path = path;
  // Under a fault the path comes back unchanged.
  const std::string full = Begin(call) ? path : inner_.FullPath(path);
  call.text = full;
  Record(std::move(call));
  return full;
}

bool RecordingServices::IsFolder(const std::string& path) {
  Call call{CallKind::kIsFolder};
  call.path = path;
  bool is_folder = false;
  if (!Begin(call)) is_folder = simulate_folders_ ? folders_.contains(path) : inner_.IsFolder(path);
  call.returned = is_folder;
  Record(std::move(call));
  return is_folder;
}

host::FileHandle RecordingServices::OpenHeld(const std::string& path) {
  return Open(CallKind::kOpenHeld, path, &host::Services::OpenHeld);
}

std::string RecordingServices::TempPath() {
  Call call{CallKind::kTempPath};
  const std::string path = Begin(call) ? std::string() : inner_.TempPath();
  call.text = path;
  Record(std::move(call));
  return path;
}

bool RecordingServices::CreateFolder(const std::string& path) {
  Call call{CallKind::kCreateFolder};
  call.path = path;
  bool created = false;
  // Example with separator '\\': "C:\\a\\b" needs "C:\\a" in folders_, while "C:" has no
  // separator, so its parent is empty and it succeeds unless it already stands as a folder or
  // file.
  if (!Begin(call)) {
    if (simulate_folders_) {
      const auto cut = path.rfind(separator_);
      const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
      created = !folders_.contains(path) && !files_.contains(path) &&
                (parent.empty() || folders_.contains(parent));
      if (created) folders_.insert(path);
    } else {
      created = inner_.CreateFolder(path);
    }
  }
  call.returned = created;
  Record(std::move(call));
  return created;
}

void RecordingServices::ClaimStagingFolder(const std::string& path,
                                           std::span<const std::string_view> names) {
  Call call{CallKind::kClaimStagingFolder};
  call.path = path;
  // The names are joined one per line, each followed by a newline: {"a","b"} gives "a\nb\n".
  for (const std::string_view name : names) call.text.append(name).push_back('\n');
  if (Begin(call)) {
    Record(call);
    // The refusal as the host words it; 5 is the runtime's "access denied".
    host::Raise<host::EInOutError>(
        host::FormatMessage(host::messages::kFolderRefused, {path, "Injected failure"}), 5);
  }
  // A raise from inner_ is logged before it is passed on, so a failed claim still shows in the
  // log.
  try {
    inner_.ClaimStagingFolder(path, names);
  } catch (...) {
    Record(call);
    throw;
  }
  Record(std::move(call));
}

bool RecordingServices::FindResource(const std::string& type, const std::string& name,
                                     host::ResourceBytes& bytes) {
  Call call{CallKind::kFindResource};
  // The name goes in path and the type in text, matching the two fields the log keeps.
  call.path = name;
  call.text = type;
  bool found = false;
  if (!Begin(call)) {
    // Once any resource has been added, inner_ is never asked. The first match in the order added
    // wins, so a later duplicate is never found.
    if (resources_.empty()) {
      found = inner_.FindResource(type, name, bytes);
    } else {
      for (const Resource& r : resources_) {
        if (SameIgnoringCase(r.type, type) && SameIgnoringCase(r.name, name)) {
          bytes.data = r.bytes.data();
          bytes.size = static_cast<std::uint32_t>(r.bytes.size());
          found = true;
          break;
        }
      }
    }
  }
  call.returned = found;
  Record(std::move(call));
  return found;
}

void RecordingServices::Launch(const std::string& file, const std::string& working_folder) {
  Call call{CallKind::kLaunch};
  call.path = file;
  call.text = working_folder;
  // Without a fault, forwarding still has to be switched on, so by default a Launch is only
  // logged.
  if (!Begin(call) && forward_launch_) inner_.Launch(file, working_folder);
  Record(std::move(call));
}

}  // namespace test_support
