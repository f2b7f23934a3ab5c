// An in-memory Windows for the unit tests: a case-insensitive file system, environment
// variables, known folders, a shell-link object, and a log of every operation called.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "windows_ops.h"

constexpr unsigned long kFakeReadOnly = 0x1;
constexpr unsigned long kFakeHidden = 0x2;
constexpr unsigned long kFakeArchive = 0x20;

struct FakeNode {
  bool directory = false;
  std::string contents;
  unsigned long attributes = kFakeArchive;
  std::map<std::wstring, std::string> streams;  // named streams, keyed by the folded name
};

struct FakeShellStart {
  unsigned long mask;
  std::wstring verb, file, parameters;
  bool hasDirectory;
  int show;
};

struct FakeWindows {
  // What the launcher will find.
  std::wstring moduleFileName;
  bool moduleFileNameFails = false;
  std::map<KnownFolder, std::wstring> knownFolders;  // a folder not listed fails to resolve
  std::map<std::wstring, std::wstring> environment;
  std::map<std::wstring, FakeNode> files;  // keyed by the folded path
  std::set<std::wstring> filesInUse;       // folded paths that cannot be replaced
  bool apartmentFails = false;             // then no COM object can be made
  bool persistFileQueryFails = false;
  bool edgeStartFails = false;
  // Left in an output that Windows makes no promise about: by default no terminator anywhere.
  std::wstring junk;

  // What the launcher did.
  std::vector<std::wstring> calls;
  std::vector<FakeShellStart> shellExecuteExCalls;
  std::vector<std::wstring> linkSetters;  // "SetPath <text>", ... in call order
  std::vector<std::wstring> savedLinks;   // "<path> remember=<0|1>"
  int apartmentDepth = 0;
  bool multithreadedApartment = false;
  int shellTextsOutstanding = 0;
  int linksOutstanding = 0;
  int persistFilesOutstanding = 0;
  std::vector<std::wstring> faults;  // misuse the real Windows would punish
};

extern FakeWindows fake;
extern int fakeCallDepth;  // above 0 while one of the stand-in's operations runs

void ResetFakeWindows();
std::wstring FoldPath(const std::wstring& path);
void AddFolder(const std::wstring& path);  // with every folder above it
void AddFile(const std::wstring& path, const std::string& contents,
             unsigned long attributes = kFakeArchive);
void AddStream(const std::wstring& path, const std::wstring& stream, const std::string& contents);
bool HasStream(const std::wstring& path, const std::wstring& stream);  // "NAME" or "NAME:$DATA"
std::string StreamOf(const std::wstring& path, const std::wstring& stream);
unsigned long AttributesOf(const std::wstring& path);
bool IsFolder(const std::wstring& path);
bool IsFile(const std::wstring& path);
std::string ContentsOf(const std::wstring& path);
// The logged calls whose text starts with prefix, in order.
std::vector<std::wstring> CallsStartingWith(const std::wstring& prefix);
