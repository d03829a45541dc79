// The machine's folder map: which Linux directory stands for which Windows
// folder, so that Windows paths of programs (CreateProcess) and the Windows
// directory reach real files. Set by the machine at boot from its options;
// read by the services on any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plat {

struct FolderMapping {
    std::u16string windowsFolder;  // "C:\Windows\Harlix"
    std::string linuxDirectory;    // "/opt/qb17/panel"
};

void folderMapConfigure(const std::u16string& windowsDirectory, const std::vector<FolderMapping>& folders);
std::u16string folderMapWindowsDirectory();
// The Linux path of a Windows path below a mapped folder (the longest
// mapped prefix, compared case-insensitively, at a component boundary), or
// empty when no mapping covers it or a component is empty, "." or "..",
// which would lead out of the mapped folder.
std::string folderMapToLinux(const std::u16string& windowsPath);

}  // namespace plat
