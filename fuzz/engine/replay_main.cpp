// Replays a harness's corpus as a test: every file under the folders given
// is fed to the harness once, in name order; a fault in the code aborts
// (a sanitizer's report or the harness's own check) and fails the test.
//
//   fuzz_replay HARNESS FOLDER_OR_FILE...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os/platform.h"
#include "harness_table.h"

namespace {

std::vector<std::string> CorpusFiles(const std::string& path) {
  std::vector<std::string> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
  } else {
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  using corvanesync::fuzz::Harnesses;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HARNESS FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto harnesses = Harnesses();
  const auto harness = std::find_if(harnesses.begin(), harnesses.end(), [&](const auto& h) { return h.name == name; });
  if (harness == harnesses.end()) {
    std::fprintf(stderr, "no harness named %s\n", argv[1]);
    return 2;
  }
  size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    for (const std::string& file : CorpusFiles(argv[i])) {
      auto data = corvanesync::os::ReadFile(file);
      if (!data) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), data.error().Message().c_str());
        return 1;
      }
      harness->run(reinterpret_cast<const uint8_t*>(data->data()), data->size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input for %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
  return 0;
}
