// Runs a fuzz target over files and directories of inputs, so that the
// committed seeds and any old crash inputs are checked by every build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The linked fuzz target supplies this. A target may call abort() on a broken expectation, which
// ends the whole run at that input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // becomes an input of size 0.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

static int runPath(const std::string& path, int* count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "no such input: %s\n", path.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Counted before it is opened, so an unreadable file is in the total as well as in the
    // failures.
    ++*count;
    return runFile(path);
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 1;
  int failures = 0;
  while (dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    // Without this the recursion would enter the same directory again and again.
    if (name == "." || name == "..") continue;
    failures += runPath(path + "/" + name, count);
  }
  closedir(dir);
  return failures;
}

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) failures += runPath(argv[i], &count);
  std::printf("%d inputs run\n", count);
  // Zero inputs is a failure too, so an empty seed directory does not pass.
  return failures == 0 && count > 0 ? 0 : 1;
}
