// An install's manifest: a versioned UTF-8 text that lists every file of a tree (its relative
// path, size and SHA-256) and every empty directory, so that the helper installs only the bytes
// that the application verified. One line an entry, sorted by path, paths relative to the tree's
// top with backslashes:
//
//   TarnwickPluginInstaller manifest 1
//   file 4096 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 presets\a.preset
//   dir empty\folder
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace protocol {

constexpr char ManifestHeader[] = "TarnwickPluginInstaller manifest 1";

struct ManifestEntry {
  std::wstring path;  // relative, backslashes, no leading or trailing one
  bool directory = false;
  std::uint64_t size = 0;  // files only
  std::string sha256;      // files only: 64 lowercase hex digits
};

// The manifest's text for these entries (sorted here by path, without regard to case).
std::string FormatManifest(std::vector<ManifestEntry> entries);
// The entries of a manifest's text. False, with `error` saying which line and why, for a text out
// of form: another header or version, a line of another kind, a path that is empty, absolute,
// holds "." or ".." or a control character, a digest that is not 64 hex digits, or a path twice.
bool ParseManifest(const std::string& text, std::vector<ManifestEntry>& entries, std::string& error);

}  // namespace protocol
