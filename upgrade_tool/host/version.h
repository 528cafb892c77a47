/* The tool's release: the command line's --version and the version resource of the Windows
   programs (win32/version.rc) read it from here. Plain C preprocessor lines, so that the
   resource compiler reads them too. */
#pragma once

#define SCHEMALIFT_VERSION_NUMBERS 10, 0, 2022, 1212
#define SCHEMALIFT_VERSION_TEXT "10.0.2022.1212"
