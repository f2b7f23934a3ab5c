// The real Windows calls behind windows_ops.h, one each.
#include <windows.h>
#include <shlobj.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "windows_ops.h"

void OsSetDefaultDllDirectories(unsigned long flags) { SetDefaultDllDirectories(flags); }

void OsCoInitializeEx(unsigned long flags) { CoInitializeEx(nullptr, flags); }

void OsCoUninitialize() { CoUninitialize(); }

unsigned long OsGetModuleFileName(wchar_t* buffer, unsigned long capacity) {
  // A null module stands for the program file of the running process.
  return GetModuleFileNameW(nullptr, buffer, capacity);
}

long OsSHGetKnownFolderPath(KnownFolder folder, wchar_t** text) {
  // A value other than kProgramsFolder resolves to the local application data folder, so a new
  // KnownFolder member needs its own case here.
  const KNOWNFOLDERID& id = folder == kProgramsFolder ? FOLDERID_Programs : FOLDERID_LocalAppData;
  // The null token asks for the current user's folder.
  return SHGetKnownFolderPath(id, 0, nullptr, text);
}

void OsCoTaskMemFree(void* memory) { CoTaskMemFree(memory); }

// On a folder that already exists the call fails and leaves its contents alone, so repeated
// launches can make it without asking first.
void OsCreateDirectory(const wchar_t* path) { CreateDirectoryW(path, nullptr); }

void OsCopyFile(const wchar_t* from, const wchar_t* to, bool failIfExists) {
  CopyFileW(from, to, failIfExists ? TRUE : FALSE);
}

void OsSetFileAttributes(const wchar_t* path, unsigned long attributes) {
  SetFileAttributesW(path, attributes);
}

void OsDeleteFile(const wchar_t* path) { DeleteFileW(path); }

unsigned long OsGetEnvironmentVariable(const wchar_t* name, wchar_t* buffer,
                                       unsigned long capacity) {
  return GetEnvironmentVariableW(name, buffer, capacity);
}

unsigned long OsGetFileAttributes(const wchar_t* path) { return GetFileAttributesW(path); }

long OsCreateShellLink(IShellLinkW** link) {
  // On success the caller holds one reference and gives it back with OsShellLinkRelease.
  return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                          reinterpret_cast<void**>(link));
}

void OsShellLinkSetPath(IShellLinkW* link, const wchar_t* path) { link->SetPath(path); }

void OsShellLinkSetWorkingDirectory(IShellLinkW* link, const wchar_t* folder) {
  link->SetWorkingDirectory(folder);
}

void OsShellLinkSetDescription(IShellLinkW* link, const wchar_t* description) {
  link->SetDescription(description);
}

long OsShellLinkQueryPersistFile(IShellLinkW* link, IPersistFile** file) {
  // Success adds a reference of its own, which OsPersistFileRelease gives back; releasing the link
  // does not cover it.
  return link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file));
}

void OsPersistFileSave(IPersistFile* file, const wchar_t* path, bool remember) {
  // TRUE makes the saved path the link object's current file, where FALSE would only write a copy.
  file->Save(path, remember ? TRUE : FALSE);
}

void OsPersistFileRelease(IPersistFile* file) { file->Release(); }

void OsShellLinkRelease(IShellLinkW* link) { link->Release(); }

int OsShellExecuteEx(unsigned long mask, const wchar_t* verb, const wchar_t* file,
                     const wchar_t* parameters, const wchar_t* directory, int show) {
  // Zeroing matters: the shell reads the owner window and other members that are not set below.
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = mask;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  // The BOOL passes through as an int, so callers compare it with 0 and not with 1.
  return ShellExecuteExW(&info);
}

void OsShellExecute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                    const wchar_t* directory, int show) {
  // The result is dropped, so callers cannot learn whether the start worked.
  ShellExecuteW(nullptr, verb, file, parameters, directory, show);
}

void OsMessageBox(const wchar_t* text, const wchar_t* caption, unsigned style) {
  // The null owner makes this a top-level window that disables no other.
  MessageBoxW(nullptr, text, caption, style);
}
