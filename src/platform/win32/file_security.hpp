#pragma once

// What a file's or folder's security descriptor lets other accounts do, read
// from the descriptor alone, so that the rules can be tried on any descriptor.

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace helper::platform::win32 {

// The DACL lets an ordinary local user (Everyone, Authenticated Users, Users)
// read the file's data: a deny entry for them that comes first wins, a missing
// DACL grants everything.
bool grants_read_to_everyone(PSECURITY_DESCRIPTOR sd);

// Where a descriptor sits on the way from the core to its volume root.
enum class Place {
    core,         // the file itself
    core_folder,  // the folder that holds it, where the loader looks for libraries
    above,        // a folder further up
};

enum class Fault { none, owner, writable };

// Whether accounts other than SYSTEM, Administrators, TrustedInstaller and
// `own` (the helper's account; may be null) can change what this descriptor
// protects: replace its content, add to it, remove or rename what it holds,
// or rewrite its permissions or owner. A folder above the core's folder may
// let others add entries, as a volume root lets Authenticated Users create
// folders: a new entry cannot displace an existing one that nobody else may
// delete.
Fault protection_fault(PSECURITY_DESCRIPTOR sd, Place place, PSID own);

// Why a descriptor is not one that only SYSTEM, Administrators and `own`
// stand in: another owner, or a DACL that grants anything at all to anyone
// else (a missing DACL grants everything). For the helper's own folders,
// where even reading is theirs alone.
enum class Privacy { kept, owner, granted };
Privacy privacy_fault(PSECURITY_DESCRIPTOR sd, PSID own);

// A reparse point met on the way to the core (a junction, a symbolic link,
// or any other kind) is passed only when no unprivileged account could have
// made it or could re-point it: the folder that holds it meets the rule for a
// folder above the core, the reparse point itself the rule for the core.
bool may_pass_reparse_point(PSECURITY_DESCRIPTOR folder, PSECURITY_DESCRIPTOR point, PSID own);

// The length of the root of `path` (`X:\` or `\\?\Volume{...}\`), the part
// no link can take away; 0 when `path` starts with neither.
std::size_t root_length(std::wstring_view path);

// Where a junction or symbolic link leads, from its reparse data (as
// FSCTL_GET_REPARSE_POINT returns it): `X:\...` or a volume's own root
// `\\?\Volume{...}\...`, with `.` and `..` resolved. `folder` (`X:\...` or a
// volume root form) is the link's own folder, which a relative link starts
// from. Empty for a share, a device, another kind of reparse point or data
// that does not hold together.
std::wstring link_target(const void* data, std::size_t size, std::wstring_view folder);

// A core is run from the system's own volume only (the one %SystemRoot% lies
// on): any other volume, a fixed one on an internal bus included, may be a
// disk a user brought (eSATA, a Thunderbolt enclosure) that carries whatever
// owners and permissions its maker chose, so the location rule proves nothing
// there. `file` is the file's final path in volume GUID form
// (`\\?\Volume{GUID}\...`, GetFinalPathNameByHandleW with VOLUME_NAME_GUID),
// `system_volume` the system volume's name in the same form
// (GetVolumeNameForVolumeMountPointW). False unless both are that form and
// name the same volume.
bool on_system_volume(std::wstring_view file, std::wstring_view system_volume);

// A name that reaches a file on a drive letter and nothing else: `X:\...` or
// `\\?\X:\...`, with no device name as its last component. `full` is
// GetFullPathNameW's result.
bool is_drive_path(std::wstring_view full);

// The drive's root (`X:\`) of a path that is_drive_path accepts.
std::wstring drive_root(std::wstring_view full);

// The path of an open file with every link resolved, `X:\...` for a file
// on a drive letter; empty when the system cannot tell, or when that path
// leads to another file (Wine looks the name up anew, after any link may
// have changed).
std::wstring final_path(HANDLE file);

// Both handles are open on the same file (volume serial and file id).
bool same_file(HANDLE a, HANDLE b);

// The account this process runs as (a copy that lives as long as the process).
PSID current_user_sid();

}  // namespace helper::platform::win32
