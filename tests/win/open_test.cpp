// A document handed to the desktop's default program: the shell's association
// for the file's type starts its viewer with the document's path as one
// argument, however the name is spelled (spaces, shell characters, letters
// outside the ANSI code page), and a type that has no association is a failure
// with the system's reason, not a success.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

using namespace std::chrono_literals;

// The viewer: the process-tree child in its "args" mode, beside this program.
fs::path viewer() { return env::executable_dir() / "qzv_tree_child.exe"; }

// An empty file under its UTF-16 name.
void make_empty(const fs::path& file) {
  std::FILE* f = _wfopen(file.c_str(), L"wb");
  ASSERT_NE(f, nullptr) << narrow(file.native());
  std::fclose(f);
}

std::wstring fresh_number() {
  std::random_device rd;
  return std::to_wstring(rd());
}

// A made-up file type of the current user's, its open command the viewer with
// the document as "%1"; both keys are removed again. Windows reads the user's
// types (Software\Classes of the user's root) as part of the classes root;
// Wine reads only the classes root itself, so under Wine the type goes there.
class Association {
 public:
  explicit Association(const fs::path& record) {
    if (running_under_wine()) {
      root_ = HKEY_CLASSES_ROOT;
      prefix_.clear();
    }
    const std::wstring n = fresh_number();
    ext_ = L".qzvtest" + n;
    progid_ = L"QzvTest.Document" + n;
    const std::wstring command = L"\"" + viewer().native() + L"\" args \"" + record.native() + L"\" \"%1\"";
    made_ = set_default_value(ext_, progid_) && set_default_value(progid_ + L"\\shell\\open\\command", command);
  }
  ~Association() {
    ::RegDeleteTreeW(root_, (prefix_ + ext_).c_str());
    ::RegDeleteTreeW(root_, (prefix_ + progid_).c_str());
  }
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  bool made() const { return made_; }
  const std::wstring& extension() const { return ext_; }

 private:
  bool set_default_value(const std::wstring& key, const std::wstring& value) const {
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return ::RegSetKeyValueW(root_, (prefix_ + key).c_str(), nullptr, REG_SZ, value.c_str(), bytes) == ERROR_SUCCESS;
  }

  HKEY root_ = HKEY_CURRENT_USER;
  std::wstring prefix_ = L"Software\\Classes\\";
  std::wstring ext_, progid_;
  bool made_ = false;
};

TEST(OpenWithDefaultProgram, TheTypesAssociationGetsThePathAsOneArgument) {
  TempDir dir("qzv-open-\xC3\xA9");
  const fs::path record = dir.path() / "args.txt";
  Association type(record);
  ASSERT_TRUE(type.made());
  // A shell would split this name or run part of it.
  const fs::path doc = dir / ("a doc; $(true) & 'x' \xC3\xBC\xE2\x82\xAC" + narrow(type.extension()));
  ASSERT_NO_FATAL_FAILURE(make_empty(doc));
  const process::StartResult r = process::open_with_default_program(doc);
  ASSERT_TRUE(r.ok) << r.error;
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(record), "1|" + narrow(doc.native()));
}

TEST(OpenWithDefaultProgram, ATypeWithoutAnAssociationFailsWithTheSystemsReason) {
  TempDir dir("qzv-open-none");
  const fs::path doc = dir.path() / (L"orphan.qzvnone" + fresh_number());
  ASSERT_NO_FATAL_FAILURE(make_empty(doc));
  const process::StartResult r = process::open_with_default_program(doc);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace qzv::wintest
