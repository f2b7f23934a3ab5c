// The product's names, shared by the launcher's code and its resource script.
#pragma once

#define TOVIK_DISPLAY_NAME "tovik sources"
#define TOVIK_COMPANY_NAME "tovik"
#define TOVIK_INSTALL_FOLDER_NAME "tovik-sources"
#define TOVIK_INSTALLED_COPY_NAME "tovik-sources.exe"
