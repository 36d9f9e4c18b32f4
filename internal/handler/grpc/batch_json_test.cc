/*
 * Checks EncodeReplyJson against the longer way through DecodePayload, convertToInfluxFormat and
 * EncodeJSON. ByWayOfRecords rebuilds the expected batches that way, and the fixture's Encode
 * compares topics, bytes and order for each payload it is given. A test can therefore cover a new
 * payload just by passing it to Encode. Fixed expectations are added where the text, the grouping
 * or the memory held matters in itself.
 */
#include "internal/handler/grpc/batch_json.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "config/config.h"
#include "config/json_encode.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/convert.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/routing.h"

namespace gateway::buffer {
namespace {

// What the pull cycle publishes for `msg` by way of records and points:
// (topic, JSON text) per batch.
std::vector<std::pair<std::string, std::string>> ByWayOfRecords(std::string_view msg,
                                                                const config::MQTTConfig& cfg) {
  std::vector<std::pair<std::string, std::vector<config::InfluxDataFormat>>> groups;
  // Maps a key to its position in groups. The hash map has no useful order of its own, so groups
  // keeps the categories in the order they first occur, which is the order the batches must have.
  absl::flat_hash_map<std::string, size_t> index;
  for (const config::Data& record : DecodePayload(msg)) {
    // Without a template every record gets the same key, the topic itself, so there is at most one
    // group. With one, a missing and an empty category both fall under "default".
    std::string key = cfg.DataTopicTemplate.empty() ? cfg.DataTopic
                      : record.Category.empty()     ? "default"
                                                    : record.Category;
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.emplace_back(key, std::vector<config::InfluxDataFormat>{});
    groups[it->second].second.push_back(convertToInfluxFormat(record));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, points] : groups) {
    absl::StatusOr<std::string> json = config::EncodeJSON(points);
    EXPECT_TRUE(json.ok()) << json.status();
    // The key is already the finished topic when there is no template.
    out.emplace_back(cfg.DataTopicTemplate.empty() ? key : buildTopicFromTemplate(cfg.DataTopicTemplate, key),
                     json.value_or(""));
  }
  return out;
}

class BatchJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DataTopic = "plant/data";
    config_.Plant = "P1";
    // convertToInfluxFormat and buildTopicFromTemplate are not handed the plant, so the expected
    // side gets it through this global. It points at the fixture's own config_, so a test that
    // changes config_ changes both sides alike.
    config::GlobalConfig = &config_;
  }
  // config_ goes away with the fixture, and the global must not be left pointing at it.
  void TearDown() override { config::GlobalConfig = nullptr; }

  // The batches, checked against the way by records and points.
  std::vector<JsonBatch> Encode(std::string_view msg) {
    std::optional<std::vector<JsonBatch>> batches = EncodeReplyJson(msg, config_);
    if (!batches) {
      ADD_FAILURE() << "not taken: " << msg;
      return {};
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const JsonBatch& b : *batches) {
      got.emplace_back(b.topic, b.json);
      // The output is itself a JSON array of objects, so decoding it again counts the points
      // independently of the writer's own count.
      EXPECT_EQ(DecodePayload(b.json).size(), static_cast<size_t>(b.count));  // one object per point
    }
    // Compares whole vectors, so a batch in the wrong place fails just as a wrong byte does.
    EXPECT_EQ(got, ByWayOfRecords(msg, config_)) << msg;
    return *std::move(batches);
  }

  config::MQTTConfig config_;
};

TEST_F(BatchJsonTest, WritesWhatRecordsAndPointsWouldGive) {
  const std::vector<JsonBatch> sample = Encode(
      R"([{"nodeid":"ns=3;s=\"Line1\".\"Temp\"","value":"21.50","mongoid":"m1","timestamp":900,"path":"","category":"temp"}])");
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_EQ(sample[0].topic, "plant/data");
  EXPECT_EQ(sample[0].count, 1);
  // Spelled out because the comparison in Encode would still pass if both ways changed together.
  // The path is empty, so the datapoint comes from the node id; "21.50" becomes the number 21.5,
  // and mongoid and category are not published.
  EXPECT_EQ(sample[0].json,
            R"([{"measurement":"data","tags":{"Anlage":"P1","datapoint":"/Line1/Temp"},)"
            R"("fields":{"Temp":21.5,"value":21.5},"timestamp":900}])");

  // Every kind of value, path and node id, escapes, duplicate and unknown
  // keys, records without fields.
  const char* const payloads[] = {
      R"([{"path":"a/b","value":"42"},{"path":"a/b","value":"-7"},{"path":"a/b","value":"9223372036854775808"}])",
      R"([{"path":"x","value":"1e400"},{"path":"x","value":"NaN"},{"path":"x","value":"-Infinity"},)"
      R"({"path":"x","value":"0x1p-2"},{"path":"x","value":"1_000.5"},{"path":"x","value":"STOPPED"},)"
      R"({"path":"x","value":""},{"path":"x","value":"1e-7"},{"path":"x","value":"+.5"}])",
      R"([{"path":"line/value","value":"1"},{"path":"line/","value":"2"},{"path":"line/zeta","value":"3"},)"
      R"({"path":"line/Value","value":"4"},{"path":"/","value":"5"}])",
      R"([{"nodeid":"ns=1;i=5","value":"1"},{"nodeid":"ns=2;s=A.B.C","path":"","value":"1"},)"
      R"({"nodeid":"ns=2;s=A.B","path":"kept/path","value":"1"},{"value":"1"},{}])",
      R"([{"path":"caf\u00e9/\"q\"","value":"<&>\n\t"},{"path":"😀/ü","value":"x\u00fc"}])",
      R"([{"path":"a","value":"1","value":"2","other":[1,{"x":null}],"timestamp":-5},)"
      R"({"path":"b","timestamp":1.9e3},{"path":"c","timestamp":"12"}])",
      R"([{"nodeid":"ns=3;s=\"Halle2\".\"Klima\".\"T\"","value":"21.1","mongoid":"66669980a36ad4f4f02f61ff",)"
      R"("timestamp":1718000000000,"path":"Halle2/Hallenluft/temp","category":"temperature"}])",
  };
  // No result is kept, since Encode does the checking.
  for (const char* payload : payloads) Encode(payload);

  // The plant is written into every point's tags, so quotes, angle brackets and non-ASCII letters
  // must come out the same both ways there too.
  config_.Plant = "Werk <Süd> & \"Nord\"";
  for (const char* payload : payloads) Encode(payload);
}

TEST_F(BatchJsonTest, OneBatchPerCategoryWithATemplate) {
  config_.DataTopicTemplate = "plants/{plant}/{category}";
  const std::vector<JsonBatch> batches = Encode(
      R"([{"path":"a","value":"1","category":"temp"},{"path":"b","value":"2"},)"
      R"({"path":"c","value":"3","category":"temp"},{"path":"d","value":"4","category":""},)"
      R"({"path":"e","value":"5","category":"status"}])");
  // The five records have the keys temp, default, temp, default and status, which gives groups 0,
  // 1, 0, 1 and 2.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].topic, "plants/P1/temp");
  EXPECT_EQ(batches[0].count, 2);
  EXPECT_EQ(batches[1].topic, "plants/P1/default");
  EXPECT_EQ(batches[1].count, 2);
  EXPECT_EQ(batches[2].topic, "plants/P1/status");
  EXPECT_EQ(batches[2].count, 1);
}

// A reply of many small categories, each record a category of its own:
// the batches together hold a small multiple of the reply, not a share of
// the whole reply for every category (which grows with the square of the
// reply's size, and is held until each publication is done).
TEST_F(BatchJsonTest, ManyCategoriesTakeAboutTheirOwnSize) {
  config_.DataTopicTemplate = "plants/{plant}/{category}";
  std::string msg = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) msg += ",";
    // Each record is about 110 bytes, which makes a reply of about 222 KB. A quarter of the
    // encoder's size estimate is then about 69 KB, and reserving that for all 2000 categories
    // would take about 139 MB. The encoder's limit of twice the estimate is used up after the
    // first eight.
    msg += R"({"path":"line/p)" + std::to_string(i) + R"(","value":")" + std::string(60, 'v') +
           R"(","category":"c)" + std::to_string(i) + R"("})";
  }
  msg += "]";
  const std::vector<JsonBatch> batches = Encode(msg);
  ASSERT_EQ(batches.size(), 2000u);
  size_t held = 0;
  // Capacity rather than size, because room reserved but not filled is held as well.
  for (const JsonBatch& b : batches) held += b.json.capacity();
  // Here the limit is about 3.5 MB: wide enough for strings that grow in steps, far below a
  // reserved share per category.
  EXPECT_LE(held, 16 * msg.size());
}

TEST_F(BatchJsonTest, NoRecordsNoBatchesAndOtherFormsAreLeftToTheRecords) {
  EXPECT_THAT(Encode("[]"), ::testing::IsEmpty());
  // SizeIs counts batches, not records: without a template all records share one batch.
  EXPECT_THAT(Encode(R"([1,"x",null])"), ::testing::SizeIs(1));  // null gives an empty record
  // A YAML list is not compact JSON, so the encoder declines it and the caller has to decode it
  // the general way.
  EXPECT_EQ(EncodeReplyJson("- nodeid: a\n  value: '1'\n", config_), std::nullopt);
  // Whatever of these the fast reader takes, it writes as the records give.
  for (const char* msg : {"[{\"path\": \"a\", \"value\": \"1\"}] # note", "{\"path\":\"a\"}",
                          "[{\"path\":\"\\/a\"}]", "[{\"path\":\"a\"}", "", "[{\"path\":\"\xff\"}]"}) {
    // Encode reports a failure for a message that is not taken, so it is called only for those the
    // encoder accepts.
    if (EncodeReplyJson(msg, config_)) Encode(msg);
  }
}

}  // namespace
}  // namespace gateway::buffer
