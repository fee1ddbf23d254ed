// The asynchronous jobs a simulated coordinator knows: tests seed them and
// the /_api/job routes list, answer, cancel and delete them. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvanesync::fakecluster {

class JobStore {
 public:
  // Adds or replaces a job; `done` jobs have a result to fetch.
  void Add(std::string id, bool done);
  // Adds a pending job under a new ID ("job-1", "job-2"...) and returns it.
  std::string Start();
  // The IDs of done (or pending) jobs, in ID order, at most `count` (0: all).
  std::vector<std::string> List(bool done, size_t count) const;
  // 1 when done, 0 when pending, -1 when unknown.
  int Status(const std::string& id) const;
  // False when unknown; a cancelled job is gone.
  bool Cancel(const std::string& id);
  // Deletes one job (false when unknown) or all of them.
  bool Delete(const std::string& id);
  void DeleteAll();

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> jobs_;  // id -> done
  uint64_t started_ = 0;
};

}  // namespace corvanesync::fakecluster
