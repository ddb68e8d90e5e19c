// The records of profile sync: entries of files, folders and queue separators, folder profiles and
// debounced file-system events, with the builder every producer of entries goes through.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "server/profile_sync.hpp"

namespace profile_sync {

using server::EntryType;
using server::SyncEventKind;
using Error = server::ProfileSyncError;
using TimePoint = std::chrono::system_clock::time_point;
using Vector = std::vector<float>;

// "CrateFile", "RemoveFile", ... as the state files' readers and the log lines name them.
std::string_view kind_name(SyncEventKind kind);

// The change that made an entry. Only ModifyDirName carries a path: the folder's path before the rename.
struct ProcessType {
    SyncEventKind kind = SyncEventKind::Refresh;
    std::filesystem::path previous;

    bool operator==(const ProcessType&) const = default;
};
// `CrateFile`, or `ModifyDirName("/old/path")`.
std::string debug(const ProcessType& kind);

using Child = std::pair<std::filesystem::path, EntryType>;

struct DirEntry {
    std::string name;
    std::filesystem::path path;
    std::optional<Vector> embedding;
    // For a file, the modification time and size it had when the entry was made of it (no size in entries
    // of older state files); for a folder, the time of the change that made the entry.
    std::optional<TimePoint> modified;
    std::optional<std::vector<Child>> children;
    EntryType type = EntryType::File;
    ProcessType event_kind;
    std::optional<std::uint64_t> size;

    bool is_separator() const {
        return type == EntryType::Separator && event_kind.kind == SyncEventKind::Gap;
    }
    bool operator==(const DirEntry&) const = default;
};

// The entry that closes a chunk of the embedding queue.
DirEntry separator_entry();

struct DirProfile {
    std::string dir;
    std::vector<Vector> vectors;

    bool operator==(const DirProfile&) const = default;
};

struct FsEvent {
    std::filesystem::path path;
    TimePoint time;
    ProcessType kind;
};
// `FsEvent { path: "/a", time: 1700000000.5s, kind: CrateFile }`
std::string debug(const FsEvent& event);

// The entry type a change gives: files for CrateFile, RemoveFile, ModifyFileContent and Refresh, folders
// for CrateDir, RemoveDir and ModifyDirName, a separator for Gap.
EntryType entry_type_of(SyncEventKind kind);

struct DirEntryBuilderError {
    enum class Kind { UninitializedField, ValidationError };
    Kind kind = Kind::UninitializedField;
    std::string text;  // the slot's name, or the validation message

    // "`name` must be initialized", or the validation message.
    std::string to_string() const;
};

class DirEntryBuilder {
  public:
    DirEntryBuilder& name(std::string value);
    DirEntryBuilder& path(std::filesystem::path value);
    DirEntryBuilder& embedding(std::optional<Vector> value);
    DirEntryBuilder& modified(std::optional<TimePoint> value);
    DirEntryBuilder& children(std::optional<std::vector<Child>> value);
    DirEntryBuilder& type(EntryType value);
    DirEntryBuilder& event_kind(ProcessType value);

    // The first unset slot, in field order, is an UninitializedField naming it ("r#type" for the type).
    [[nodiscard]] tl::expected<DirEntry, DirEntryBuilderError> build() const;

  private:
    std::optional<std::string> name_;
    std::optional<std::filesystem::path> path_;
    std::optional<std::optional<Vector>> embedding_;
    std::optional<std::optional<TimePoint>> modified_;
    std::optional<std::optional<std::vector<Child>>> children_;
    std::optional<EntryType> type_;
    std::optional<ProcessType> event_kind_;
};

// The entry a debounced change gives: named by `file_name_key`, timed by the event, without embedding
// or children.
[[nodiscard]] tl::expected<DirEntry, DirEntryBuilderError> from_fs_event(FsEvent event);

// Every entry passes here before it enters the queue or the entry map, so that the state files can always
// be written: an entry naming a path without a UTF-8 form is refused (WARN "Skipping path without UTF-8
// form: {}"), and a time before 1970 becomes 1970-01-01.
[[nodiscard]] std::optional<DirEntry> admit_entry(DirEntry entry);

// Whether the path's bytes are valid UTF-8, the form the state files store.
bool has_utf8_form(const std::filesystem::path& path);

}  // namespace profile_sync
