/*
 * Provides the two logs behind the factory functions: one drops what it is given, the other hands
 * each record to an append file that it owns. Neither holds a lock of its own, so writers on
 * several threads rely on os::AppendFile.
 */
#include "queue/publisher_log.h"

#include "base/os/append_file.h"

namespace corvanesync::queue {

namespace {

class nullPublisherLog final : public PublisherLog {
 public:
  Status Close() override { return Ok(); }
  void RecordMessage(std::string_view, std::string_view) override {}
};

class filePublisherLog final : public PublisherLog {
 public:
  explicit filePublisherLog(std::unique_ptr<os::AppendFile> file) : file_(std::move(file)) {}
  Status Close() override { return file_->Close(); }
  void RecordMessage(std::string_view topic, std::string_view message) override {
    // The four views go to one Write call without being joined into a string first; they point
    // into the caller's text, which must last until Write returns.
    const std::string_view line[] = {topic, ": ", message, "\n"};
    // The trace serves debugging only: a line it loses must not fail the
    // publication that is already done.
    static_cast<void>(file_->Write(line));
  }

 private:
  const std::unique_ptr<os::AppendFile> file_;
};

}  // namespace

std::shared_ptr<PublisherLog> NewNullPublisherLog() { return std::make_shared<nullPublisherLog>(); }

Result<std::shared_ptr<PublisherLog>> NewFilePublisherLog(const std::string& path) {
  std::unique_ptr<os::AppendFile> file = CS_TRY(os::AppendFile::Open(path, true));
  return std::make_shared<filePublisherLog>(std::move(file));
}

}  // namespace corvanesync::queue
