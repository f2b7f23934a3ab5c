/*
 * Opens the vault as an Edge app window with its own profile, or in the default browser after a
 * message. OpenWebApp takes the program path from FindEdgeExecutable, builds the command line and
 * starts it. A missing Edge, an absent profile folder, a command line over 1023 characters or a
 * failed start all lead to OpenInDefaultBrowser.
 */
#include <cwchar>

#include "launcher.h"
#include "product.h"
#include "text_format.h"
#include "vault_address.h"
#include "windows_ops.h"

namespace {

const wchar_t* const kEdgeRoots[] = {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"};
const wchar_t kEdgeUnderRoot[] = L"Microsoft\\Edge\\Application\\msedge.exe";
const wchar_t kFallbackMessage[] =
    L"Microsoft Edge is required for the Windows app window. "
    L"Opening the vault in your default browser instead.";

}  // namespace

bool FindEdgeExecutable(PathText& candidate) {
  for (const wchar_t* root : kEdgeRoots) {
    PathText rootFolder = L"";
    const unsigned long length = OsGetEnvironmentVariable(root, rootFolder, kPathChars);
    // A length of 260 or more means the value did not fit, and rootFolder then holds nothing
    // usable.
    if (length < 1 || length > kPathChars - 1) continue;
    if (ComposePath(candidate, kPathChars, rootFolder, kEdgeUnderRoot) <= 0) continue;
    const unsigned long attributes = OsGetFileAttributes(candidate);
    if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) != 0)
      continue;
    return true;
  }
  // The last root tried may have left its path here; emptied, it reads as absent.
  candidate[0] = L'\0';
  return false;
}

void OpenInDefaultBrowser() {
  // The box blocks until it is dismissed, so the browser opens after the message is read.
  OsMessageBox(kFallbackMessage, L"" TOVIK_DISPLAY_NAME, kMessageOkInformation);
  OsShellExecute(L"open", kVaultAddress, nullptr, nullptr, kShowNormal);
}

void OpenWebApp(const PathText& profileFolder) {
  PathText edge = L"";
  wchar_t arguments[kArgumentChars] = L"";
  if (!FindEdgeExecutable(edge) || !IsPresent(profileFolder)) {
    OpenInDefaultBrowser();
    return;
  }
  // Without kSeeMaskFlagNoUi the shell would report a failed start in an error box of its own,
  // before the fallback's message.
  if (FormatText(arguments, kArgumentChars, L"--app=%ls --user-data-dir=\"%ls\"", kVaultAddress,
                 profileFolder) < 0 ||
      OsShellExecuteEx(kSeeMaskNoAsync | kSeeMaskFlagNoUi, L"open", edge, arguments, nullptr,
                       kShowNormal) == 0) {
    OpenInDefaultBrowser();
  }
}
