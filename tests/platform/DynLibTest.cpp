/*
 * Tests the platform library loader. It turns Windows library names into candidate Linux file
 * names, sets the folder search order, loads by bare name or by path with counted loads, looks up
 * symbols and keeps an error text after each failure. The loading tests use the test plug-in built
 * beside the test program in CUEWELL_BIN_DIR, and the system math and ALSA libraries.
 */
#include "platform/DynLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace cp = cuewell::platform;

namespace {

TEST(DynLib, MapsWindowsNamesToLinuxFileNames) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  // Folder and drive parts are dropped and the name is lowercased. The last extension becomes .so,
  // or .so is added when there is none. A lib-prefixed candidate follows unless the name already
  // starts with lib. Names already ending in .so, or carrying a .so version, keep their spelling,
  // and a name with no stem yields no candidates.
  const Case cases[] = {
      {"dsp_enh.dll", {"dsp_enh.so", "libdsp_enh.so"}},
      {"MMMPEG32.DLL", {"mmmpeg32.so", "libmmmpeg32.so"}},
      {"MSACM32.DLL", {"msacm32.so", "libmsacm32.so"}},
      {"Plugins\\DSP_Enh.Dll", {"dsp_enh.so", "libdsp_enh.so"}},
      {"C:dsp_enh.dll", {"dsp_enh.so", "libdsp_enh.so"}},
      {"MMMPEG32", {"mmmpeg32.so", "libmmmpeg32.so"}},  // no extension: the library default
      {"my.codec.acm", {"my.codec.so", "libmy.codec.so"}},
      {"LIBFOO.DLL", {"libfoo.so"}},                    // already has the prefix
      {"libm.so.6", {"libm.so.6"}},                     // Linux names stay as they are
      {"libAsound.so", {"libAsound.so"}},
      {"/opt/cuewell/lib/Dsp_Enh.DLL", {"dsp_enh.so", "libdsp_enh.so"}},
      {"", {}},
      {"C:\\Plugins\\", {}},
      {".dll", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp::LibraryFileNames(c.name), c.files) << c.name;
  }
}

TEST(DynLib, SearchesBesideTheProgramFirst) {
  const std::vector<std::string> folders = cp::LibrarySearchFolders();
  ASSERT_FALSE(folders.empty());
  // realpath resolves links, so the path compares equal to the first search folder.
  char* bin = realpath(CUEWELL_BIN_DIR, nullptr);  // the program's path has no links
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(folders.front(), bin);
  // Then the installed layout relative to the program (a staged install).
  ASSERT_GE(folders.size(), 2u);
  // The second folder is the lib/cuewell folder beside the program's bin folder, written relative
  // to it, not resolved.
  EXPECT_EQ(folders[1], std::string(bin) + "/../lib/cuewell");
  std::free(bin);
}

TEST(DynLib, LoadsAPluginBesideTheProgramByItsWindowsName) {
  cp::LibHandle lib = cp::LoadLibrary("CUEWELL_TEST_PLUGIN.DLL");
  ASSERT_NE(lib, nullptr) << cp::LastLibraryError();
  using Fn = int (*)();
  auto answer = cp::GetProc<Fn>(lib, "cuewell_test_plugin_answer");
  auto calls = cp::GetProc<Fn>(lib, "cuewell_test_plugin_calls");
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(answer(), 42);

  // Loading again by another spelling gives the same library, counted twice.
  cp::LibHandle again = cp::LoadLibrary("C:\\Program Files\\Cuewell\\Cuewell_Test_Plugin.dll");
  ASSERT_EQ(again, lib);
  EXPECT_EQ(cp::GetProc<Fn>(again, "cuewell_test_plugin_calls")(), 1);
  EXPECT_EQ(cp::GetProcAddress(lib, "no_such_symbol"), nullptr);
  EXPECT_NE(cp::LastLibraryError(), "");
  // Two loads need two frees: after the first, the library stays mapped and its functions can
  // still be called.
  EXPECT_TRUE(cp::FreeLibrary(again));
  EXPECT_EQ(calls(), 1);  // still loaded: one load is left
  EXPECT_TRUE(cp::FreeLibrary(lib));
}

TEST(DynLib, LoadsFromAGivenFolderOnly) {
  cp::LibHandle lib = cp::LoadLibrary(std::string(CUEWELL_BIN_DIR) + "/Cuewell_Test_Plugin.DLL");
  ASSERT_NE(lib, nullptr) << cp::LastLibraryError();
  EXPECT_TRUE(cp::FreeLibrary(lib));
  // A name with a folder is looked up there only, so a missing folder fails with "not found"
  // instead of falling back to the search folders.
  EXPECT_EQ(cp::LoadLibrary("/nonexistent-folder/cuewell_test_plugin.dll"), nullptr);
  EXPECT_NE(cp::LastLibraryError().find("not found"), std::string::npos) << cp::LastLibraryError();
}

TEST(DynLib, LoadsSystemLibrariesThroughTheLinkerPath) {
  // ASOUND.DLL is found through the name mapping and the system linker path, not through the
  // program's folders.
  for (const char* name : {"libm.so.6", "ASOUND.DLL"}) {
    cp::LibHandle lib = cp::LoadLibrary(name);
    ASSERT_NE(lib, nullptr) << name << ": " << cp::LastLibraryError();
    EXPECT_TRUE(cp::FreeLibrary(lib));
  }
  cp::LibHandle libm = cp::LoadLibrary("libm.so.6");
  auto cosine = cp::GetProc<double (*)(double)>(libm, "cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  cp::FreeLibrary(libm);
}

TEST(DynLib, MissingOrBrokenLibrariesFailWithAReason) {
  EXPECT_EQ(cp::LoadLibrary("NO_SUCH_LIBRARY_HERE.DLL"), nullptr);
  EXPECT_NE(cp::LastLibraryError().find("no_such_library_here"), std::string::npos) << cp::LastLibraryError();
  EXPECT_EQ(cp::LoadLibrary(""), nullptr);

  // A file that is there but is no library reports why it failed.
  const testsupport::TempDir folder;
  const std::string broken = folder.File("broken.so");
  std::FILE* f = std::fopen(broken.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library\n", f);
  std::fclose(f);
  // BROKEN.DLL maps to broken.so in that folder. The error names that file and does not say "not
  // found", which keeps a present but unloadable file apart from a missing one.
  EXPECT_EQ(cp::LoadLibrary(folder.File("BROKEN.DLL")), nullptr);
  const std::string reason = cp::LastLibraryError();
  EXPECT_NE(reason.find("broken.so"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("not found"), std::string::npos) << reason;

  // A null handle gives no symbol, and freeing it reports failure.
  EXPECT_EQ(cp::GetProcAddress(nullptr, "x"), nullptr);
  EXPECT_FALSE(cp::FreeLibrary(nullptr));
}

}  // namespace
