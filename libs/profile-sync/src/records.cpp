/*
 * Turns watched file-system changes into the DirEntry records that the sync queue carries, and
 * decides which records may enter it. from_fs_event derives the entry type from the change kind
 * and fills a builder, whose build() reports the first field left unset. The result then goes
 * through admit_entry, which can refuse it, trim its children or adjust its time. The debug
 * functions and kind_name serve log text. Nothing here keeps state between calls.
 */
#include "profile_sync/records.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "profile_sync/keys.hpp"

namespace profile_sync {

namespace {
constexpr std::string_view kEntryTarget = "profile_sync::entry";
}

std::string_view kind_name(SyncEventKind kind) {
    switch (kind) {
        case SyncEventKind::CrateFile:
            return "CrateFile";
        case SyncEventKind::RemoveFile:
            return "RemoveFile";
        case SyncEventKind::ModifyFileContent:
            return "ModifyFileContent";
        case SyncEventKind::CrateDir:
            return "CrateDir";
        case SyncEventKind::RemoveDir:
            return "RemoveDir";
        case SyncEventKind::ModifyDirName:
            return "ModifyDirName";
        case SyncEventKind::Gap:
            return "Gap";
        case SyncEventKind::Refresh:
            // Refresh leaves the switch and shares the final return with any value outside the
            // enumerators. With no default label, a compiler that checks switches can point out a
            // kind added later.
            break;
    }
    return "Refresh";
}

std::string debug(const ProcessType& kind) {
    if (kind.kind == SyncEventKind::ModifyDirName) {
        return fmt::format("ModifyDirName({})",
                           common::debug_text::quoted(common::fs::path_text(kind.previous)));
    }
    return std::string(kind_name(kind.kind));
}

// entries_for puts one of these after each admitted entry. Its name and path stay at their
// defaults, so consumers must test for a separator before they use the path.
DirEntry separator_entry() {
    DirEntry entry;
    entry.type = EntryType::Separator;
    entry.event_kind = ProcessType{SyncEventKind::Gap, {}};
    return entry;
}

std::string debug(const FsEvent& event) {
    const auto since = event.time.time_since_epoch();
    // Rounding down rather than toward zero keeps the remainder from going negative, so the
    // nine-digit padding holds before 1970 too: -0.25 s gives secs -1 and nanos 750000000, printed
    // as -1.750000000s and read as -1 + 0.75.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    return fmt::format("FsEvent {{ path: {}, time: {}.{:09}s, kind: {} }}",
                       common::debug_text::quoted(common::fs::path_text(event.path)), secs.count(), nanos,
                       debug(event.kind));
}

EntryType entry_type_of(SyncEventKind kind) {
    switch (kind) {
        case SyncEventKind::CrateDir:
        case SyncEventKind::RemoveDir:
        case SyncEventKind::ModifyDirName:
            return EntryType::Directory;
        case SyncEventKind::Gap:
            return EntryType::Separator;
        // Refresh lands here along with the file kinds, so a folder queued for a refresh needs its
        // type set by other means. A new directory kind must be listed above or it becomes a File.
        default:
            return EntryType::File;
    }
}

std::string DirEntryBuilderError::to_string() const {
    if (kind == Kind::UninitializedField) {
        return fmt::format("`{}` must be initialized", text);
    }
    return text;
}

DirEntryBuilder& DirEntryBuilder::name(std::string value) {
    name_ = std::move(value);
    return *this;
}
DirEntryBuilder& DirEntryBuilder::path(std::filesystem::path value) {
    path_ = std::move(value);
    return *this;
}
DirEntryBuilder& DirEntryBuilder::embedding(std::optional<Vector> value) {
    embedding_ = std::move(value);
    return *this;
}
DirEntryBuilder& DirEntryBuilder::modified(std::optional<TimePoint> value) {
    modified_ = value;
    return *this;
}
DirEntryBuilder& DirEntryBuilder::children(std::optional<std::vector<Child>> value) {
    children_ = std::move(value);
    return *this;
}
DirEntryBuilder& DirEntryBuilder::type(EntryType value) {
    type_ = value;
    return *this;
}
DirEntryBuilder& DirEntryBuilder::event_kind(ProcessType value) {
    event_kind_ = std::move(value);
    return *this;
}

// Fields are checked in a fixed order and only the first gap is reported: with both path and type
// unset, the error names path. The values are copied out, so the builder keeps its contents and
// can build again.
tl::expected<DirEntry, DirEntryBuilderError> DirEntryBuilder::build() const {
    auto missing = [](std::string field) {
        return tl::unexpected(
            DirEntryBuilderError{DirEntryBuilderError::Kind::UninitializedField, std::move(field)});
    };
    if (!name_) {
        return missing("name");
    }
    if (!path_) {
        return missing("path");
    }
    if (!embedding_) {
        return missing("embedding");
    }
    if (!modified_) {
        return missing("modified");
    }
    if (!children_) {
        return missing("children");
    }
    if (!type_) {
        return missing("r#type");
    }
    if (!event_kind_) {
        return missing("event_kind");
    }
    return DirEntry{*name_, *path_, *embedding_, *modified_, *children_, *type_, *event_kind_, std::nullopt};
}

tl::expected<DirEntry, DirEntryBuilderError> from_fs_event(FsEvent event) {
    common::log::debug(kEntryTarget, "Converting FsEvent to DirEntry: {}", debug(event));
    const EntryType type = entry_type_of(event.kind.kind);
    // The order of the chain matters: the name is computed from event.path before the next call
    // moves that path away, and the type was read before event.kind is moved.
    return DirEntryBuilder{}
        .name(file_name_key(event.path))
        .path(std::move(event.path))
        .embedding(std::nullopt)
        .modified(event.time)
        .children(std::nullopt)
        .type(type)
        .event_kind(std::move(event.kind))
        .build();
}

bool has_utf8_form(const std::filesystem::path& path) {
    return common::text::is_valid_utf8(path.native());
}

std::optional<DirEntry> admit_entry(DirEntry entry) {
    auto refuse = [](const std::filesystem::path& path) {
        common::log::warn(kEntryTarget, "Skipping path without UTF-8 form: {}", common::fs::path_text(path));
        return std::nullopt;
    };
    if (!has_utf8_form(entry.path)) {
        return refuse(entry.path);
    }
    // A folder rename carries two paths, and a bad old one refuses the entry even when the new one
    // passes. For other kinds the previous path is not checked.
    if (entry.event_kind.kind == SyncEventKind::ModifyDirName && !has_utf8_form(entry.event_kind.previous)) {
        return refuse(entry.event_kind.previous);
    }
    // An absent list stays absent, while a list that loses all its children stays present but
    // empty.
    if (entry.children) {
        // Such a child is left out of the list as it is left out of the map; refusing the whole folder
        // for it would leave the folder, a watched root among them, without entry and profile.
        std::erase_if(*entry.children, [&refuse](const Child& child) {
            if (has_utf8_form(child.first)) {
                return false;
            }
            (void)refuse(child.first);  // logs the skipped child
            return true;
        });
    }
    // Times before the epoch are raised to it, so -5 s becomes 0; a missing time stays missing.
    if (entry.modified && entry.modified->time_since_epoch().count() < 0) {
        entry.modified = TimePoint{};
    }
    return entry;
}

}  // namespace profile_sync
