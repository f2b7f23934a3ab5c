/*
 * Stands in for Windows in the unit tests, working on one global state, fake. A test fills in
 * files, folders, variables and failure switches, runs launcher code, then reads the logs and
 * counters. Files are keyed by folded path, so lookups go through FoldPath. A file operation that
 * is refused changes nothing and reports nothing, while misuse is added to faults and the run goes
 * on. The outstanding counters rise when an object or text is handed out and fall when it is given
 * back, so 0 at the end means balance. ResetFakeWindows must run between tests that should not
 * share state.
 */
#include "fake_windows.h"

#include <cwchar>

// The launcher only passes this pointer back to the Os functions, so an address to compare is
// enough and there are no methods.
struct IShellLinkW {
  int unused;
};
struct IPersistFile {
  int unused;
};

FakeWindows fake;
// Lies outside FakeWindows, so resetting the state leaves the depth alone.
int fakeCallDepth = 0;

namespace {

// Marks the stand-in's own work, so the heap test counts only the launcher's allocations.
struct InsideFake {
  // The destructor lowers the depth on every way out, early returns included.
  InsideFake() { ++fakeCallDepth; }
  ~InsideFake() { --fakeCallDepth; }
};

// One object serves every request; the counters in fake, not the address, tell whether it is
// currently held.
IShellLinkW theLink;
IPersistFile thePersistFile;

// "C:\Users\a" gives "C:\Users", and "C:\Users" gives "C:". A text without a backslash has no
// parent and gives an empty one.
std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Drives have no node in fake.files. This test lets "C:" count as an existing parent and ends the
// climb in AddFolder.
bool IsDriveRoot(const std::wstring& path) { return path.size() == 2 && path[1] == L':'; }

// The only file the launcher may change the attributes of or remove a stream from. A folder
// of that name is the user's.
bool IsTheInstalledCopy(const std::wstring& path) {
  // A path with no node passes too: the launcher sets attributes before its first copy exists, and
  // that is no fault.
  auto localAppData = fake.knownFolders.find(kLocalAppDataFolder);
  return localAppData != fake.knownFolders.end() && !IsFolder(path) &&
         FoldPath(path) == FoldPath(localAppData->second + L"\\tovik-sources\\tovik-sources.exe");
}

// "NAME:$DATA" is the same stream as "NAME", as on Windows.
std::wstring StreamName(const std::wstring& stream) {
  // "Zone.Identifier:$DATA" folds to 21 characters, loses the last 6 and becomes
  // "zone.identifier". A name that is nothing but the suffix is kept, because the size must be
  // greater.
  std::wstring folded = FoldPath(stream);
  const std::wstring dataType = L":$data";
  if (folded.size() > dataType.size() &&
      folded.compare(folded.size() - dataType.size(), dataType.size(), dataType) == 0)
    folded.resize(folded.size() - dataType.size());
  return folded;
}

bool ParentIsFolder(const std::wstring& path) {
  std::wstring parent = ParentOf(path);
  return IsDriveRoot(parent) || IsFolder(parent);
}

void Log(const std::wstring& call) { fake.calls.push_back(call); }

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : L"(none)"; }

// What Windows may leave in a buffer when it promises nothing about it: the whole capacity.
void FillWithJunk(wchar_t* buffer, unsigned long capacity) {
  // With junk "ab" and capacity 4 the buffer holds a, b, J, J. There is no terminator unless junk
  // contains one, so code that reads the buffer after a failure runs off its end.
  for (unsigned long i = 0; i < capacity; ++i) buffer[i] = i < fake.junk.size() ? fake.junk[i] : L'J';
}

// Shell extensions behind the link object and ShellExecute need a single-threaded apartment.
void CheckApartment(const wchar_t* what) {
  // Being in no apartment at all is not reported here; OsCreateShellLink answers that case with an
  // error code.
  if (fake.apartmentDepth > 0 && fake.multithreadedApartment)
    fake.faults.push_back(std::wstring(what) + L" in a multithreaded apartment");
}

std::wstring Hex(unsigned long value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%lx", value);
  return text;
}

}  // namespace

void ResetFakeWindows() { fake = FakeWindows(); }

std::wstring FoldPath(const std::wstring& path) {
  std::wstring folded = path;
  // Only A-Z change, the same letters CompareIgnoringAsciiCase folds, so names that differ in the
  // case of an accented letter stay different files.
  for (wchar_t& c : folded)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return folded;
}

void AddFolder(const std::wstring& path) {
  // For "C:\a\b" the calls climb to "C:\a" and then "C:", where they stop; the folders are then
  // made from the top down.
  if (path.empty() || IsDriveRoot(path)) return;
  AddFolder(ParentOf(path));
  FakeNode& folder = fake.files[FoldPath(path)];
  // The lookup creates a plain file node when the key is new, so new names and files both become
  // empty folders here. An existing folder keeps its node.
  if (!folder.directory) folder = FakeNode{true, "", 0, {}};
}

void AddFile(const std::wstring& path, const std::string& contents, unsigned long attributes) {
  AddFolder(ParentOf(path));
  // Replaces the whole node, dropping streams added earlier, so AddStream has to come after
  // AddFile.
  fake.files[FoldPath(path)] = FakeNode{false, contents, attributes, {}};
}

void AddStream(const std::wstring& path, const std::wstring& stream, const std::string& contents) {
  // at throws when the path has no node, so a mistake in a test's setup stops it instead of
  // quietly creating a file.
  fake.files.at(FoldPath(path)).streams[StreamName(stream)] = contents;
}

bool HasStream(const std::wstring& path, const std::wstring& stream) {
  // IsFile comes first because at would throw on a missing path.
  return IsFile(path) && fake.files.at(FoldPath(path)).streams.count(StreamName(stream)) != 0;
}

std::string StreamOf(const std::wstring& path, const std::wstring& stream) {
  return fake.files.at(FoldPath(path)).streams.at(StreamName(stream));
}

unsigned long AttributesOf(const std::wstring& path) { return fake.files.at(FoldPath(path)).attributes; }

bool IsFolder(const std::wstring& path) {
  auto found = fake.files.find(FoldPath(path));
  return found != fake.files.end() && found->second.directory;
}

bool IsFile(const std::wstring& path) {
  auto found = fake.files.find(FoldPath(path));
  return found != fake.files.end() && !found->second.directory;
}

std::string ContentsOf(const std::wstring& path) { return fake.files.at(FoldPath(path)).contents; }

// The match is on text alone: "ShellExecute" also finds the ShellExecuteEx calls, and a trailing
// space in the prefix keeps them apart. "MessageBox" finds the shell's own error box as well as
// the launcher's.
std::vector<std::wstring> CallsStartingWith(const std::wstring& prefix) {
  std::vector<std::wstring> matching;
  for (const std::wstring& call : fake.calls)
    if (call.compare(0, prefix.size(), prefix) == 0) matching.push_back(call);
  return matching;
}

void OsSetDefaultDllDirectories(unsigned long flags) {
  InsideFake inside;
  Log(L"SetDefaultDllDirectories " + Hex(flags));
}

void OsCoInitializeEx(unsigned long flags) {
  InsideFake inside;
  Log(L"CoInitializeEx " + Hex(flags));
  // Rises even when apartmentFails is set; that failure first shows in OsCreateShellLink.
  ++fake.apartmentDepth;
  // Apartment threading is the 0x2 bit, and flags without it mean a multithreaded apartment.
  fake.multithreadedApartment = (flags & kCoInitApartmentThreaded) == 0;
}

void OsCoUninitialize() {
  InsideFake inside;
  Log(L"CoUninitialize");
  --fake.apartmentDepth;
}

unsigned long OsGetModuleFileName(wchar_t* buffer, unsigned long capacity) {
  InsideFake inside;
  Log(L"GetModuleFileName");
  if (fake.moduleFileNameFails) {
    FillWithJunk(buffer, capacity);
    return 0;
  }
  const std::wstring& name = fake.moduleFileName;
  // At capacity 260 a name of 259 characters fits with its terminator and returns 259. One of 260
  // is cut to 259 characters and returns 260, which is how the launcher recognizes a cut.
  if (name.size() < capacity) {
    std::wcscpy(buffer, name.c_str());
    return static_cast<unsigned long>(name.size());
  }
  // Cut to fit, terminated, and the full capacity reported.
  std::wmemcpy(buffer, name.c_str(), capacity - 1);
  buffer[capacity - 1] = L'\0';
  return capacity;
}

long OsSHGetKnownFolderPath(KnownFolder folder, wchar_t** text) {
  InsideFake inside;
  Log(folder == kProgramsFolder ? L"SHGetKnownFolderPath Programs"
                                : L"SHGetKnownFolderPath LocalAppData");
  auto found = fake.knownFolders.find(folder);
  // Like the shell, hand out a text on both outcomes: the caller frees it either way. On
  // failure nothing is promised about what it says.
  std::wstring value = found == fake.knownFolders.end() ? L"C:\\junk" : found->second;
  *text = new wchar_t[value.size() + 1];
  std::wcscpy(*text, value.c_str());
  // Counted on the failing outcome too, so a caller that frees only after success leaves the count
  // above 0.
  ++fake.shellTextsOutstanding;
  return found == fake.knownFolders.end() ? -2147467259L /* E_FAIL */ : 0;
}

void OsCoTaskMemFree(void* memory) {
  InsideFake inside;
  if (memory == nullptr) return;
  // Matches the new[] in OsSHGetKnownFolderPath. The cast is needed because an array cannot be
  // deleted through a void pointer.
  delete[] static_cast<wchar_t*>(memory);
  --fake.shellTextsOutstanding;
}

void OsCreateDirectory(const wchar_t* path) {
  InsideFake inside;
  Log(L"CreateDirectory " + Text(path));
  std::wstring folded = FoldPath(path);
  // Any node of that name, file or folder, is left as it is. Only the last level is made, so a
  // missing parent means no folder.
  if (folded.empty() || fake.files.count(folded) || !ParentIsFolder(path)) return;
  fake.files[folded] = FakeNode{true, "", 0, {}};
}

void OsCopyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) {
  InsideFake inside;
  Log(L"CopyFile " + Text(from) + L" -> " + Text(to) + (failIfExists ? L" failIfExists" : L""));
  std::wstring source = FoldPath(from), destination = FoldPath(to);
  // Like Windows, a read-only or hidden destination is refused (ERROR_ACCESS_DENIED), and the
  // copy carries the source's attributes and every named stream.
  if (!IsFile(from) || source == destination || fake.filesInUse.count(destination) ||
      IsFolder(to) || !ParentIsFolder(to) || (failIfExists && IsFile(to)) ||
      (IsFile(to) && (AttributesOf(to) & (kFakeReadOnly | kFakeHidden)) != 0))
    return;
  // The node is assigned whole, so streams the old destination had are gone unless the source has
  // them too.
  fake.files[destination] = fake.files[source];
}

void OsSetFileAttributes(const wchar_t* path, unsigned long attributes) {
  InsideFake inside;
  Log(L"SetFileAttributes " + Text(path) + L" " + Hex(attributes));
  // The fault is only noted; the attributes still change below if the path has a node.
  if (!IsTheInstalledCopy(Text(path)))
    fake.faults.push_back(L"attributes changed on " + Text(path));
  auto found = fake.files.find(FoldPath(Text(path)));
  if (found != fake.files.end()) found->second.attributes = attributes;
}

void OsDeleteFile(const wchar_t* path) {
  InsideFake inside;
  Log(L"DeleteFile " + Text(path));
  std::wstring name = Text(path);
  // The search starts at index 2 to pass the drive's colon. In "C:\a.exe:Zone.Identifier" it finds
  // the one at index 8.
  size_t colon = name.find(L':', 2);
  // Without a stream part the call would delete the file itself, so that is a fault, as is any
  // other file or stream.
  if (colon == std::wstring::npos || !IsTheInstalledCopy(name.substr(0, colon)) ||
      StreamName(name.substr(colon + 1)) != L"zone.identifier") {
    fake.faults.push_back(L"removed " + name);
    return;
  }
  std::wstring file = name.substr(0, colon);
  // A stream of a read-only file cannot be removed, as on Windows.
  if (!IsFile(file) || (AttributesOf(file) & kFakeReadOnly) != 0) return;
  // Erasing a stream that is not there does nothing, so a copy without a mark causes no fault.
  fake.files.at(FoldPath(file)).streams.erase(StreamName(name.substr(colon + 1)));
}

unsigned long OsGetEnvironmentVariable(const wchar_t* name, wchar_t* buffer,
                                       unsigned long capacity) {
  InsideFake inside;
  Log(L"GetEnvironmentVariable " + Text(name));
  auto found = fake.environment.find(name);
  if (found == fake.environment.end() || found->second.empty()) return 0;
  const std::wstring& value = found->second;
  // At capacity 260 a value of 259 characters fits and returns 259, while one of 260 returns 261
  // and leaves junk in the buffer.
  if (value.size() >= capacity) {
    FillWithJunk(buffer, capacity);
    return static_cast<unsigned long>(value.size() + 1);
  }
  // Written here, not by the C library, so that the sanitizers see a capacity larger than the
  // buffer.
  for (size_t i = 0; i <= value.size(); ++i) buffer[i] = value.c_str()[i];
  return static_cast<unsigned long>(value.size());
}

unsigned long OsGetFileAttributes(const wchar_t* path) {
  InsideFake inside;
  Log(L"GetFileAttributes " + Text(path));
  auto found = fake.files.find(FoldPath(path));
  if (found == fake.files.end()) return kInvalidFileAttributes;
  // The directory bit is kept apart from the attributes and joined here: a folder from AddFolder
  // reads as 0x10, a file with default attributes as 0x20.
  return found->second.attributes | (found->second.directory ? kFileAttributeDirectory : 0);
}

long OsCreateShellLink(IShellLinkW** link) {
  InsideFake inside;
  Log(L"CoCreateInstance ShellLink");
  CheckApartment(L"CoCreateInstance ShellLink");
  // Both refusals return before the counter rises, so the caller has nothing to release.
  if (fake.apartmentDepth <= 0 || fake.apartmentFails) {
    *link = nullptr;
    return -2147221008L;  // CO_E_NOTINITIALIZED
  }
  ++fake.linksOutstanding;
  *link = &theLink;
  return 0;
}

static void CheckLink(IShellLinkW* link, const wchar_t* what) {
  // After the last release the address still matches, and only the count of 0 exposes the late
  // use.
  if (link != &theLink || fake.linksOutstanding <= 0)
    fake.faults.push_back(std::wstring(what) + L" on a link not held");
}

void OsShellLinkSetPath(IShellLinkW* link, const wchar_t* path) {
  InsideFake inside;
  CheckLink(link, L"SetPath");
  // Setters go to their own list and not to fake.calls, so CallsStartingWith does not find them.
  fake.linkSetters.push_back(L"SetPath " + Text(path));
}

void OsShellLinkSetWorkingDirectory(IShellLinkW* link, const wchar_t* folder) {
  InsideFake inside;
  CheckLink(link, L"SetWorkingDirectory");
  fake.linkSetters.push_back(L"SetWorkingDirectory " + Text(folder));
}

void OsShellLinkSetDescription(IShellLinkW* link, const wchar_t* description) {
  InsideFake inside;
  CheckLink(link, L"SetDescription");
  fake.linkSetters.push_back(L"SetDescription " + Text(description));
}

long OsShellLinkQueryPersistFile(IShellLinkW* link, IPersistFile** file) {
  InsideFake inside;
  CheckLink(link, L"QueryInterface");
  Log(L"QueryInterface IPersistFile");
  if (fake.persistFileQueryFails) {
    *file = nullptr;
    return -2147467262L;  // E_NOINTERFACE
  }
  // Counted separately from the link, so a test can tell which of the two was not released.
  ++fake.persistFilesOutstanding;
  *file = &thePersistFile;
  return 0;
}

void OsPersistFileSave(IPersistFile* file, const wchar_t* path, bool remember) {
  InsideFake inside;
  if (file != &thePersistFile || fake.persistFilesOutstanding <= 0)
    fake.faults.push_back(L"Save on a persist file not held");
  Log(L"Save " + Text(path));
  // Only the text is recorded; no shortcut file appears in fake.files.
  fake.savedLinks.push_back(Text(path) + (remember ? L" remember=1" : L" remember=0"));
}

void OsPersistFileRelease(IPersistFile* file) {
  InsideFake inside;
  if (file != &thePersistFile || fake.persistFilesOutstanding <= 0)
    fake.faults.push_back(L"Release of a persist file not held");
  Log(L"Release IPersistFile");
  --fake.persistFilesOutstanding;
}

void OsShellLinkRelease(IShellLinkW* link) {
  InsideFake inside;
  CheckLink(link, L"Release");
  Log(L"Release IShellLinkW");
  // Falls even after a fault, so releasing twice leaves -1 rather than a count that looks
  // balanced.
  --fake.linksOutstanding;
}

int OsShellExecuteEx(unsigned long mask, const wchar_t* verb, const wchar_t* file,
                     const wchar_t* parameters, const wchar_t* directory, int show) {
  InsideFake inside;
  Log(L"ShellExecuteEx " + Text(file) + L" " + Text(parameters));
  CheckApartment(L"ShellExecuteEx");
  // Recorded before the outcome is decided, so failed starts are listed too. Of the directory only
  // its presence is kept.
  fake.shellExecuteExCalls.push_back(
      FakeShellStart{mask, Text(verb), Text(file), Text(parameters), directory != nullptr, show});
  // Without SEE_MASK_NOASYNC the shell may still be starting the program when the call returns,
  // and a launcher that exits right after may take the start with it.
  if ((mask & kSeeMaskNoAsync) == 0)
    fake.faults.push_back(L"ShellExecuteEx without SEE_MASK_NOASYNC, and the launcher exits next");
  // The program must exist as a file in fake.files; edgeStartFails makes even an existing one
  // fail.
  bool started = IsFile(file) && !fake.edgeStartFails;
  // Without SEE_MASK_FLAG_NO_UI the shell reports a failed start in an error box of its own.
  if (!started && (mask & kSeeMaskFlagNoUi) == 0)
    Log(L"MessageBox (the shell's error box) | " + Text(file) + L" could not be started");
  return started ? 1 : 0;
}

void OsShellExecute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                    const wchar_t* directory, int show) {
  InsideFake inside;
  // Null arguments are logged as "(none)", which keeps them distinct from empty texts.
  Log(L"ShellExecute " + Text(verb) + L" " + Text(file) + L" " + Text(parameters) + L" " +
      Text(directory) + L" show=" + std::to_wstring(show));
  CheckApartment(L"ShellExecute");
}

void OsMessageBox(const wchar_t* text, const wchar_t* caption, unsigned style) {
  InsideFake inside;
  // The style is written in decimal, unlike the flags that go through Hex: 0x40 appears as 64.
  Log(L"MessageBox " + Text(caption) + L" | " + Text(text) + L" | style=" + std::to_wstring(style));
}
