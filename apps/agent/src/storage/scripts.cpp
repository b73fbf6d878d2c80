/*
 * Builds the shell text that containers run to work on volumes and storage quotas; nothing is
 * executed here. The scripts expect fixed mount points, such as /vol for the project volume and
 * /snapshot, /undo or /candidate for the other side of a copy, and the quota scripts take their
 * values from QV_ variables. Shared shell functions are put in front of the scripts that call
 * them. Marker files are written after the data they vouch for, so a later script can tell
 * finished work from interrupted work.
 */
#include "storage/scripts.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <optional>

namespace qv::agent::storage {

namespace {

// Globs for every entry of a directory, hidden ones included, without "." and ".."; an
// unmatched glob stays literal and fails the existence test. The layout's directories are
// kept when both trees have them, so mounts of them (the running application, its SSH
// sidecar) go on seeing the new data instead of a deleted directory.
constexpr std::string_view kReplace = R"sh(qv_clear() {
  for qv_entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -e "$qv_entry" ] || [ -L "$qv_entry" ]; then rm -rf "$qv_entry"; fi
  done
}
qv_clear_keeping() {
  qv_dir=$1
  shift
  for qv_entry in "$qv_dir"/* "$qv_dir"/.[!.]* "$qv_dir"/..?*; do
    if [ ! -e "$qv_entry" ] && [ ! -L "$qv_entry" ]; then continue; fi
    qv_keep=
    for qv_name; do
      if [ "$qv_entry" = "$qv_dir/$qv_name" ]; then qv_keep=1; fi
    done
    if [ -z "$qv_keep" ]; then rm -rf "$qv_entry"; fi
  done
}
qv_layout_ready() {
  if [ ! -d "$1/.quorvelin-filebrowser" ] || [ -L "$1/.quorvelin-filebrowser" ]; then return 1; fi
  for qv_sub in files database config; do
    if [ ! -d "$1/.quorvelin-filebrowser/$qv_sub" ] || [ -L "$1/.quorvelin-filebrowser/$qv_sub" ]; then return 1; fi
  done
}
qv_replace() {
  if qv_layout_ready "$1" && qv_layout_ready "$2"; then
    qv_clear_keeping "$2" .quorvelin-filebrowser
    qv_clear_keeping "$2/.quorvelin-filebrowser" files database config
    for qv_sub in files database config; do qv_clear "$2/.quorvelin-filebrowser/$qv_sub"; done
  else
    qv_clear "$2"
  fi
  cp -a "$1/." "$2/"
  sync
}
)sh";

// The `exit 1` ends the whole script, not just the function, so nothing is moved into a layout
// that already exists. The loop skips the layout directory, which cannot be moved into itself.
// Only the three directories change owner; the entries moved into them keep theirs.
constexpr std::string_view kArrange = R"sh(qv_arrange() {
  if [ -e /vol/.quorvelin-filebrowser ] || [ -L /vol/.quorvelin-filebrowser ]; then
    echo "the volume already holds .quorvelin-filebrowser" >&2
    exit 1
  fi
  mkdir -p /vol/.quorvelin-filebrowser/files /vol/.quorvelin-filebrowser/database /vol/.quorvelin-filebrowser/config
  for qv_entry in /vol/* /vol/.[!.]* /vol/..?*; do
    if [ "$qv_entry" = /vol/.quorvelin-filebrowser ]; then continue; fi
    if [ -e "$qv_entry" ] || [ -L "$qv_entry" ]; then mv "$qv_entry" /vol/.quorvelin-filebrowser/files/; fi
  done
  chown 1000:1000 /vol/.quorvelin-filebrowser/files /vol/.quorvelin-filebrowser/database /vol/.quorvelin-filebrowser/config
}
)sh";

}  // namespace

// Reads the bytes with the highest first: {0, 0, 1, 2} gives 258. Zero becomes 1, because XFS uses
// project 0 for files that were assigned to no project. The casts keep a first byte of 128 or more
// from being shifted into the sign bit of an int.
std::uint32_t projectNumberFromDigest(const std::array<std::uint8_t, 4>& b) {
  std::uint32_t n =
      (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  return n == 0 ? 1 : n;
}

// The same identifier gives the same number each time, with nothing stored. Two identifiers can
// share their first four digest bytes; quotaSetupScript detects that through the number's owner
// file.
std::uint32_t projectNumber(std::string_view id) {
  const std::optional<crypto::Bytes> digest = crypto::fromHex(crypto::sha256Hex(id));
  if (!digest || digest->size() < 4) throw Error("Could not number the project's storage", 500);
  return projectNumberFromDigest({(*digest)[0], (*digest)[1], (*digest)[2], (*digest)[3]});
}

// Finds the device behind /storage in mountinfo and creates its node if the container lacks it.
// From "36 35 8:1 / /storage rw - xfs /dev/sda1 rw" the third field gives 8:1; shifting up to "-"
// then leaves /dev/sda1 as $3, and mknod gets 8 and 1. `set -f` keeps the unquoted line from being
// expanded as globs.
std::string devicePreamble() {
  return R"sh(set -f
qv_device=
qv_source=
while IFS= read -r qv_line; do
  set -- $qv_line
  [ "${5:-}" = /storage ] || continue
  qv_device=$3
  while [ "$#" -gt 0 ] && [ "$1" != - ]; do shift; done
  qv_source=${3:-}
  break
done < /proc/self/mountinfo
set +f
case "$qv_source" in
  /dev/?*) ;;
  *) echo "the device of /storage was not found" >&2; exit 1 ;;
esac
case "$qv_device" in
  "" | :* | *: | *[!0-9:]*) echo "the device number of /storage was not found" >&2; exit 1 ;;
esac
if [ ! -b "$qv_source" ]; then
  mkdir -p "${qv_source%/*}"
  mknod -m 000 "$qv_source" b "${qv_device%%:*}" "${qv_device#*:}"
fi
)sh";
}

// Claims the project number before assigning it: the first project writes the owner file, the same
// project may run the setup again, and another one is refused. The added "x" protects trailing
// line feeds, which $(...) would strip, so the comparison is exact. Soft and hard limits are
// equal: a size of 5 gives 5g for both.
std::string quotaSetupScript() {
  return devicePreamble() + R"sh([ -n "$QV_ID" ] && [ -n "$QV_NUMBER" ] && [ -n "$QV_SIZE_GB" ] || exit 1
if [ "$(stat -f -c %T /storage)" != xfs ]; then echo "/storage is not an XFS file system" >&2; exit 1; fi
if ! xfs_quota -x -c 'state -p' /storage | grep -q 'Enforcement: ON'; then
  echo "project quotas are not enforced on /storage" >&2
  exit 1
fi
mkdir -p "/storage/$QV_ID" /quota-ids
mkdir "/quota-ids/$QV_NUMBER" 2>/dev/null || true
if [ ! -s "/quota-ids/$QV_NUMBER/owner" ]; then printf '%s' "$QV_ID" > "/quota-ids/$QV_NUMBER/owner"; fi
if [ "$(cat "/quota-ids/$QV_NUMBER/owner"; printf x)" != "${QV_ID}x" ]; then
  echo "project number $QV_NUMBER belongs to another project" >&2
  exit 1
fi
xfs_quota -x -c "project -s -p /storage/$QV_ID $QV_NUMBER" /storage
xfs_quota -x -c "limit -p bsoft=${QV_SIZE_GB}g bhard=${QV_SIZE_GB}g $QV_NUMBER" /storage
)sh";
}

// The first test matters for the rm: with an empty QV_ID it would delete everything under
// /storage. The number is released after the data and only by its owner; a missing owner file
// reads as "x" and matches no project.
std::string quotaReleaseScript() {
  return R"sh([ -n "$QV_ID" ] && [ -n "$QV_NUMBER" ] || exit 1
rm -rf "/storage/$QV_ID"
if [ "$(cat "/quota-ids/$QV_NUMBER/owner" 2>/dev/null; printf x)" = "${QV_ID}x" ]; then
  rm -rf "/quota-ids/$QV_NUMBER"
fi
)sh";
}

// mkdir without -p fails if the volume already holds a snapshot, and under `sh -e` that stops the
// script before two copies mix. The first sync puts the data on disk before the completion file
// exists.
std::string snapshotScript() {
  return "mkdir /snapshot/data; cp -a /vol/. /snapshot/data/; sync; touch /snapshot/complete; sync\n";
}

std::string replaceFunctions() {
  return std::string(kReplace);
}

// Without /snapshot/complete the script succeeds and leaves /vol as it is, since a partial copy
// must not replace it.
std::string restoreSnapshotScript(bool subpaths) {
  std::string script(kReplace);
  script += "if [ -f /snapshot/complete ]; then\n  [ -d /snapshot/data ] || exit 1\n";
  // Both layouts are checked before anything is cleared: a half layout is no restore target.
  if (subpaths) script += "  qv_layout_ready /snapshot/data || exit 1\n  qv_layout_ready /vol || exit 1\n";
  return script + "  qv_replace /snapshot/data /vol\nfi\n";
}

std::string hasLayoutScript() {
  return "test -f /vol/.quorvelin-filebrowser/layout-v1\n";
}

// The marker follows the moves, so hasLayoutScript does not take a half-arranged volume for a
// finished one.
std::string arrangeLayoutScript() {
  return std::string(kArrange) + "qv_arrange\ntouch /vol/.quorvelin-filebrowser/layout-v1\nsync\n";
}

// The -L tests are needed because -d follows symbolic links and would accept a link to a directory
// elsewhere.
std::string checkLayoutScript() {
  return R"sh(if [ -L /vol/.quorvelin-filebrowser ]; then exit 1; fi
for qv_sub in files database config; do
  if [ ! -d "/vol/.quorvelin-filebrowser/$qv_sub" ] || [ -L "/vol/.quorvelin-filebrowser/$qv_sub" ]; then
    echo "the file-browser layout is incomplete" >&2
    exit 1
  fi
done
)sh";
}

// -L is tested as well because -e reports a dangling link as missing.
std::string layoutAbsentScript() {
  return "if [ -e /vol/.quorvelin-filebrowser ] || [ -L /vol/.quorvelin-filebrowser ]; then exit 1; fi\n";
}

// The legacy state is copied, not moved, so the old volumes keep their contents and the undo only
// has to put the files back.
std::string convertLegacyScript() {
  return std::string(kArrange) + R"sh(qv_arrange
cp -a /legacy/database/. /vol/.quorvelin-filebrowser/database/
cp -a /legacy/config/. /vol/.quorvelin-filebrowser/config/
touch /vol/.quorvelin-filebrowser/layout-v1
sync
)sh";
}

// Moves only the files back to the top of the volume; database and configuration are deleted with
// the layout.
std::string undoLayoutScript() {
  return R"sh(qv_files=/vol/.quorvelin-filebrowser/files
if [ ! -L /vol/.quorvelin-filebrowser ] && [ -d "$qv_files" ] && [ ! -L "$qv_files" ]; then
  for qv_entry in "$qv_files"/* "$qv_files"/.[!.]* "$qv_files"/..?*; do
    if [ -e "$qv_entry" ] || [ -L "$qv_entry" ]; then mv "$qv_entry" /vol/; fi
  done
  rm -rf /vol/.quorvelin-filebrowser
  sync
fi
)sh";
}

// A transaction without a phase file is left alone: nothing says what its "old" holds.
std::string recoverTransactionScript() {
  return R"sh(qv_t=/vol/.quorvelin-transaction
if [ -f "$qv_t/phase" ]; then
  qv_phase=$(cat "$qv_t/phase")
  if [ "$qv_phase" = new ]; then
    for qv_entry in /vol/* /vol/.[!.]* /vol/..?*; do
      if [ "$qv_entry" = "$qv_t" ]; then continue; fi
      if [ -e "$qv_entry" ] || [ -L "$qv_entry" ]; then rm -rf "$qv_entry"; fi
    done
  fi
  if [ "$qv_phase" != committed ] && [ -d "$qv_t/old" ]; then
    for qv_entry in "$qv_t"/old/* "$qv_t"/old/.[!.]* "$qv_t"/old/..?*; do
      if [ -e "$qv_entry" ] || [ -L "$qv_entry" ]; then
        qv_name=${qv_entry##*/}
        rm -rf "/vol/$qv_name"
        mv "$qv_entry" "/vol/$qv_name"
      fi
    done
  fi
  rm -rf "$qv_t"
  sync
fi
)sh";
}

// The journal is complete on disk before `pending` says the data may be half replaced.
std::string journalAndReplaceScript() {
  // The second sync puts `pending` on disk before qv_replace deletes the first entry of /vol.
  return std::string(kReplace) + R"sh(rm -rf /undo/original
mkdir -p /undo/original
cp -a /vol/. /undo/original/
sync
touch /undo/pending
sync
qv_replace /candidate /vol
)sh";
}

// An earlier journal is removed first because cp -a merges into an existing directory, and a
// rollback would bring its stale entries back.
std::string journalScript() {
  return R"sh(rm -rf /undo/original
mkdir -p /undo/original
cp -a /vol/. /undo/original/
sync
touch /undo/pending
sync
)sh";
}

std::string journalAndClearScript() {
  return std::string(kReplace) + journalScript() + "qv_clear /vol\n";
}

// qv_replace clears /vol before it copies, so a missing journal has to stop the script first. It
// also ends with a sync, so `pending` is removed only once the original data is back on disk; an
// interrupted rollback still shows as pending.
std::string rollbackInstallScript() {
  return std::string(kReplace) + R"sh([ -d /undo/original ] || exit 1
qv_replace /undo/original /vol
rm -f /undo/pending
sync
)sh";
}

}  // namespace qv::agent::storage
