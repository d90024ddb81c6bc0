// Install: a directory becomes the new version of a tree all at once. Only what changed is
// written; the new and changed files are staged in a folder of the helper's own on the target's
// volume, checked there against a manifest where one is given, and put in place by renames, each
// replaced or removed entry kept aside until the end; a write-ahead journal lets a later helper
// finish or undo an install that was cut off at any moment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileops/codes.h"
#include "fileops/work.h"

struct InstallRequest {
  std::wstring source, target;
  bool keepExtra = false;       // entries of the target that the source lacks stay
  std::wstring manifest;        // a manifest file to check the tree against; empty: none
  std::wstring manifestSha256;  // the manifest's own SHA-256, 64 hex digits
};

struct InstallReport {
  std::uint64_t written = 0, kept = 0, removed = 0;  // files
  // Files moved aside that could not be removed now (in use), each scheduled for deletion at the
  // next restart under its aside name (never the live one).
  std::vector<std::wstring> pending;
  std::wstring failedAt;  // the path a failure concerns
};

// Its own codes (kInstallBusy, kManifestRefused, kManifestMismatch, kInstallOverlap) are in
// fileops/codes.h, beside the platform's.

// Installs source onto target (a directory, made if missing; its parent must exist). Resolves
// first what an earlier install of the target left. 0 when the target now holds exactly the
// source's tree; else the target is as it was, and the code is the first failure's (1223 after a
// stop), with report.failedAt the path it concerns.
int InstallTree(const InstallRequest& request, WorkObserver* work, InstallReport& report);

// Finishes or undoes what an install of target left when it was cut off, and removes its
// staging. 0 when nothing was left or it was resolved.
int RecoverInstall(const std::wstring& target, InstallReport& report);
