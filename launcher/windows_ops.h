// The launcher's whole boundary with Windows. Each function stands for one Windows
// operation and passes on what the launcher decided; it decides nothing itself.
// windows_ops.cpp makes the real calls; the unit tests link an in-memory stand-in.
#pragma once

struct IShellLinkW;
struct IPersistFile;

enum KnownFolder : unsigned char { kLocalAppDataFolder, kProgramsFolder };

constexpr unsigned long kLoadLibrarySearchSystem32 = 0x800;
constexpr unsigned long kCoInitApartmentThreaded = 0x2;
constexpr unsigned long kInvalidFileAttributes = 0xFFFFFFFFul;
constexpr unsigned long kFileAttributeDirectory = 0x10;
constexpr unsigned long kFileAttributeNormal = 0x80;
constexpr unsigned long kSeeMaskNoAsync = 0x100;
constexpr unsigned long kSeeMaskFlagNoUi = 0x400;
constexpr int kShowNormal = 1;
constexpr unsigned kMessageOkInformation = 0x40;  // MB_OK | MB_ICONINFORMATION

// SetDefaultDllDirectories: where every later load of a library by name may look.
void OsSetDefaultDllDirectories(unsigned long flags);

void OsCoInitializeEx(unsigned long flags);  // no reserved pointer
void OsCoUninitialize();

// Characters written without the terminator; 0 on failure, capacity when cut.
unsigned long OsGetModuleFileName(wchar_t* buffer, unsigned long capacity);

// Negative on failure; otherwise *text is a shell-allocated text. *text must be freed
// with OsCoTaskMemFree on both outcomes (freeing nothing is harmless).
long OsSHGetKnownFolderPath(KnownFolder folder, wchar_t** text);
void OsCoTaskMemFree(void* memory);

void OsCreateDirectory(const wchar_t* path);
void OsCopyFile(const wchar_t* from, const wchar_t* to, bool failIfExists);
void OsSetFileAttributes(const wchar_t* path, unsigned long attributes);
// DeleteFileW; given "FILE:STREAM", removes that named stream of the file alone.
void OsDeleteFile(const wchar_t* path);

// 0 when unset or empty; the length when it fits; the size needed, terminator included,
// when it does not.
unsigned long OsGetEnvironmentVariable(const wchar_t* name, wchar_t* buffer,
                                       unsigned long capacity);
unsigned long OsGetFileAttributes(const wchar_t* path);

long OsCreateShellLink(IShellLinkW** link);  // CoCreateInstance of CLSID_ShellLink, in-process
void OsShellLinkSetPath(IShellLinkW* link, const wchar_t* path);
void OsShellLinkSetWorkingDirectory(IShellLinkW* link, const wchar_t* folder);
void OsShellLinkSetDescription(IShellLinkW* link, const wchar_t* description);
long OsShellLinkQueryPersistFile(IShellLinkW* link, IPersistFile** file);
void OsPersistFileSave(IPersistFile* file, const wchar_t* path, bool remember);
void OsPersistFileRelease(IPersistFile* file);
void OsShellLinkRelease(IShellLinkW* link);

// ShellExecuteExW with no owner window and every member not passed left zero.
// Nonzero once the start is done.
int OsShellExecuteEx(unsigned long mask, const wchar_t* verb, const wchar_t* file,
                     const wchar_t* parameters, const wchar_t* directory, int show);
void OsShellExecute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                    const wchar_t* directory, int show);
void OsMessageBox(const wchar_t* text, const wchar_t* caption, unsigned style);
