#include "fakecluster/shard_past.h"

#include <gtest/gtest.h>

namespace corvanesync::fakecluster {
namespace {

StoredDocument Doc(std::string key, std::string rev) {
  return {.key = std::move(key), .rev = std::move(rev), .text = {}};
}

// "key@rev" of each document, in order.
std::vector<std::string> Names(const std::vector<StoredDocument>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.key + "@" + d.rev);
  return out;
}

// Changes the shard as a write would, telling the past first.
void Put(ShardDocs& docs, ShardPast& past, uint64_t version, StoredDocument doc) {
  auto it = docs.find(doc.key);
  past.Changed(version, doc.key, it == docs.end() ? nullptr : &it->second);
  docs.insert_or_assign(doc.key, doc);
}
void Remove(ShardDocs& docs, ShardPast& past, uint64_t version, const std::string& key) {
  past.Changed(version, key, &docs.at(key));
  docs.erase(key);
}

TEST(ShardPast, EachViewSeesTheShardAsItStoodWhenTaken) {
  ShardDocs docs;
  ShardPast past;
  docs.emplace("b", Doc("b", "1"));
  docs.emplace("a", Doc("a", "1"));
  // A view taken at version 0; the changes after it are made in version 1.
  Put(docs, past, 1, Doc("c", "2"));
  Put(docs, past, 1, Doc("a", "2"));
  Put(docs, past, 1, Doc("a", "3"));
  Remove(docs, past, 1, "b");
  // A second view at version 1; then the shard is emptied and refilled.
  past.Emptied(2, std::exchange(docs, {}));
  Put(docs, past, 2, Doc("z", "4"));

  EXPECT_EQ(Names(past.At(docs, 0)), (std::vector<std::string>{"a@1", "b@1"}));
  EXPECT_EQ(Names(past.At(docs, 1)), (std::vector<std::string>{"a@3", "c@2"}));
  EXPECT_EQ(Names(past.At(docs, 2)), (std::vector<std::string>{"z@4"}));

  // Once the first view is gone, what only it needed goes too; the second
  // still sees its shard.
  past.Forget(1);
  EXPECT_EQ(past.size(), 2u);
  EXPECT_EQ(Names(past.At(docs, 1)), (std::vector<std::string>{"a@3", "c@2"}));
  past.Forget(std::nullopt);
  EXPECT_EQ(past.size(), 0u);
}

}  // namespace
}  // namespace corvanesync::fakecluster
