// The shell scripts that storage runs inside its helper containers, and the XFS project number
// of an identifier. Scripts are fixed texts: the quota scripts take their values from the
// environment variables QV_ID, QV_NUMBER and QV_SIZE_GB, never from spliced input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::agent::storage {

// First 4 bytes of SHA-256(id), big-endian; 0 becomes 1 (project 0 is no project).
std::uint32_t projectNumber(std::string_view id);
std::uint32_t projectNumberFromDigest(const std::array<std::uint8_t, 4>& firstBytes);

// Makes the block device of /storage visible to stat(2), which xfs_quota needs.
std::string devicePreamble();
// Checks XFS with enforced project quotas, registers the number for the identifier and sets
// the limits; the device preamble comes first.
std::string quotaSetupScript();
// Removes the project's tree, and its number when the identifier owns it.
std::string quotaReleaseScript();

// Shell functions for scripts that replace data: `qv_clear DIR` empties a directory;
// `qv_replace FROM TO` makes TO a copy of FROM, keeping the file-browser layout's directories
// (and so their inodes) when both trees have them; `qv_layout_ready DIR` fails unless DIR holds
// the layout's three directories, none of them a link.
std::string replaceFunctions();

// Volume helper scripts (project volume at /vol).
std::string snapshotScript();                      // into /snapshot
std::string restoreSnapshotScript(bool subpaths);  // from /snapshot, only when complete
std::string hasLayoutScript();                     // exit 0 when layout-v1 exists
std::string arrangeLayoutScript();                 // arrange, then layout-v1
std::string checkLayoutScript();                   // the three directories, no links
std::string layoutAbsentScript();                  // exit 0 when .quorvelin-filebrowser is absent
std::string convertLegacyScript();                 // arrange and copy /legacy/{database,config}
std::string undoLayoutScript();
std::string recoverTransactionScript();

// The archive installation's journal (undo volume at /undo, the checked new data read-only at
// /candidate): journal the data, mark it pending, replace it; and put the journaled data back.
// The journal alone, for an archive merged straight into the volume.
std::string journalScript();
// The journal as above, then the volume emptied for an archive written straight into it.
std::string journalAndClearScript();
std::string journalAndReplaceScript();
std::string rollbackInstallScript();

}  // namespace qv::agent::storage
