// The model's JSON both ways: each enumerator of every table the codec
// spells goes out and comes back as itself. Breach kinds, guest regions,
// CPU I/O members and the fields two dispatches part at are walked by every
// value of their type, so that one added without a key, or with a key the
// reader does not take, fails here; dispatch ends are walked by their one
// table (kDispatchEnds), which the codec and the printers both read. And the
// objects are the literal JSON the reports and recordings hold.
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "model_json/model_json.h"

namespace s3wake::model_json {
namespace {

using nlohmann::json;

// Every enumerator a token function names: each value of the underlying
// type is tried, so the walk needs no last enumerator and misses none.
template <typename Enum>
std::vector<Enum> Enumerators(const char *(*token_of)(Enum)) {
  std::vector<Enum> all;
  for (unsigned i = 0; i <= std::numeric_limits<std::underlying_type_t<Enum>>::max(); ++i) {
    if (std::string(token_of(static_cast<Enum>(i))) != "?") all.push_back(static_cast<Enum>(i));
  }
  return all;
}

template <typename T>
T Read(llvm::Expected<T> value) {
  EXPECT_TRUE(static_cast<bool>(value)) << (value ? "" : llvm::toString(value.takeError()));
  return value ? std::move(*value) : T{};
}

template <typename T>
std::string ErrorOf(llvm::Expected<T> value) {
  return value ? "" : llvm::toString(value.takeError());
}

// A breach with every member set, so that each key a kind writes carries
// something to read back.
Breach Full(BreachKind kind, GuestRegion region = GuestRegion::kFileHandle) {
  Breach b;
  b.Kind = kind;
  b.Member = "IoRead16";
  b.Region = region;
  b.Address = 0x00A00FF0;
  b.Expected = 0x00A00008;
  b.Value = 0x80000006;
  b.Size = 4;
  b.Detail = "invalid instruction";
  return b;
}

TEST(ModelJson, EveryBreachKindComesBackAsItself) {
  const std::vector<BreachKind> kinds = Enumerators(BreachToken);
  ASSERT_FALSE(kinds.empty());
  for (const BreachKind kind : kinds) {
    SCOPED_TRACE(BreachToken(kind));
    const Json out = EncodeBreach(Full(kind));
    EXPECT_EQ(out["breach"], BreachToken(kind));
    const Breach back = Read(DecodeBreach(json(out)));
    EXPECT_EQ(back.Kind, kind);
    EXPECT_EQ(EncodeBreach(back), out);
  }
}

TEST(ModelJson, EveryGuestRegionComesBackAsItself) {
  const std::vector<GuestRegion> regions = Enumerators(RegionToken);
  ASSERT_FALSE(regions.empty());
  for (const GuestRegion region : regions) {
    SCOPED_TRACE(RegionToken(region));
    const Json out = EncodeBreach(Full(BreachKind::kTableRead, region));
    EXPECT_EQ(out["region"], RegionToken(region));
    EXPECT_EQ(Read(DecodeBreach(json(out))).Region, region);
  }
}

TEST(ModelJson, EveryCpuIoMemberComesBackAsItself) {
  const std::vector<IoOp> ops = Enumerators(OpName);
  ASSERT_FALSE(ops.empty());
  for (const IoOp op : ops) {
    SCOPED_TRACE(OpName(op));
    const IoAccess access{op, 0x0CD6, 0x5A};
    const Json out = EncodeAccess(access);
    EXPECT_EQ(out["op"], OpName(op));
    EXPECT_EQ(Read(DecodeAccess(json(out))), access);
  }
}

TEST(ModelJson, EveryDispatchEndComesBackAsItself) {
  for (const Named<DispatchEnd> &end : kDispatchEnds) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(end.Token);
      sweep::Dispatched d;
      d.Result.End = end.Id;
      d.Result.Status = 0x80000006;
      d.Result.Trace = {{IoOp::kIoWrite8, 0x0CD6, 0x60}, {IoOp::kIoRead8, 0x0CD7, 0x00}};
      d.Result.Breaches = {Full(BreachKind::kInterrupt)};
      d.ReEnteredS3 = again;
      const Json out = EncodeDispatch(MachineConfig{}, d);
      EXPECT_EQ(out["end"], end.Token);
      bool machine_read = false;
      const sweep::Dispatched back = Read(DecodeDispatch(json(out), [&](const json &m) {
        machine_read = m == json(EncodeMachine(MachineConfig{}));
        return llvm::Error::success();
      }));
      EXPECT_TRUE(machine_read);
      EXPECT_EQ(back.Result.End, end.Id);
      EXPECT_EQ(EncodeDispatch(MachineConfig{}, back), out);
    }
  }
}

TEST(ModelJson, EveryFieldTwoDispatchesPartAtComesBackAsItself) {
  using Field = sweep::Disagreement::Field;
  const std::vector<Field> fields = Enumerators(sweep::DisagreementToken);
  ASSERT_FALSE(fields.empty());
  sweep::Dispatched a, b;
  a.Result.Trace = {{IoOp::kIoWrite8, 0x0CD6, 0x60}};
  b.Result = {DispatchEnd::kFaulted, 0, {}, {Full(BreachKind::kMemoryWrite)}, {}, 0, 0, 0};
  a.Result.Status = 0;
  b.ReEnteredS3 = true;
  for (const Field field : fields) {
    SCOPED_TRACE(sweep::DisagreementToken(field));
    const sweep::Parting parting({field, 0}, a, b);
    const Json out = EncodeParting(parting);
    EXPECT_EQ(out["field"], sweep::DisagreementToken(field));
    const sweep::Parting back = Read(DecodeParting(json(out)));
    EXPECT_EQ(back.Where.What, field);
    EXPECT_EQ(EncodeParting(back), out);
  }
}

TEST(ModelJson, ObjectsAreTheVocabularysLiteralJson) {
  EXPECT_EQ(EncodeAccess({IoOp::kIoWrite8, 0x0CD6, 0x60}).dump(),
            R"({"op":"IoWrite8","width":8,"port":"0x0CD6","value":"0x60"})");
  EXPECT_EQ(EncodeAccess({IoOp::kIoWrite32, 0x0824, 0x40}).dump(),
            R"({"op":"IoWrite32","width":32,"port":"0x0824","value":"0x00000040"})");
  MachineConfig m;
  m.Pm1EvtBase = 0x0800;
  m.Pm1CntBase = 0x0804;
  m.Gpe0Base = 0x0820;
  m.SleepTypeByte = 0x0C;
  m.BoardStatus.reset();
  m.Pm1En = 0x0100;
  m.Gpe0En = 0x00000040;
  EXPECT_EQ(EncodeMachine(m).dump(),
            R"({"pm1_evt_base":"0x0800","pm1_cnt_base":"0x0804","gpe0_base":"0x0820","sleep_type_byte":"0x0C",)"
            R"("board":"none","pm1_en":"0x0100","gpe0_en":"0x00000040"})");
  m.EntryEsp = 0x0020FFD8;
  m.BoardStatus = 0xEF;
  const Json out = EncodeMachine(m);
  EXPECT_EQ(out["entry_esp"], "0x0020FFD8");
  EXPECT_EQ(out["board"], "0xEF");
  std::vector<std::string> keys;
  for (const auto &item : out.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, MachineKeys());
  // Each key back into its member: the enables too, which a report's
  // machine states so that it runs again as it was.
  MachineConfig back;
  const json read = out;
  for (const auto &item : read.items()) EXPECT_TRUE(Read(DecodeMachineKey(item.key(), item.value(), back)));
  EXPECT_EQ(EncodeMachine(back), out);
  EXPECT_FALSE(Read(DecodeMachineKey("wakes", json::array(), back)));

  DispatchResult r;
  r.Breaches = {Full(BreachKind::kInterrupt)};
  r.Breaches.front().Value = 3;
  r.Site = FaultSite{0xFFFC0200, "int3"};
  EXPECT_EQ(EncodeFirstBreach(r).dump(), R"({"breach":"interrupt","vector":3,"eip":"0xFFFC0200","instruction":"int3"})");
  const FirstBreach first = Read(DecodeFirstBreach(json(EncodeFirstBreach(r))));
  ASSERT_TRUE(first.Site.has_value());
  EXPECT_EQ(first.Site->Eip, 0xFFFC0200u);
  EXPECT_EQ(first.Site->Instruction, "int3");
  EXPECT_EQ(first.What.Value, 3u);
  EXPECT_TRUE(EncodeFirstBreach(DispatchResult{}).is_null());
}

TEST(ModelJson, ReadersNameWhatTheyRefuse) {
  EXPECT_EQ(ErrorOf(DecodeBreach(json::parse(R"({"breach":"no_such_thing"})"))),
            "breach: no_such_thing is no kind of breach");
  EXPECT_EQ(ErrorOf(DecodeBreach(json::parse(R"({"breach":"memory_read","region":"attic"})"))),
            "breach: region: not a region of the guest");
  EXPECT_EQ(ErrorOf(DecodeBreach(json::parse(R"({"breach":"interrupt","colour":"0x1"})"))),
            "breach: unknown key \"colour\"");
  // The site's keys belong to the first breach alone.
  EXPECT_EQ(ErrorOf(DecodeBreach(json::parse(R"({"breach":"interrupt","eip":"0xFFFC0200"})"))),
            "breach: unknown key \"eip\"");
  EXPECT_EQ(ErrorOf(DecodeAccess(json::parse(R"({"op":"IoPoke8","width":8,"port":"0x0CD6","value":"0x60"})"))),
            "access: op: IoPoke8 is no CPU I/O member");
  EXPECT_EQ(ErrorOf(DecodeAccess(json::parse(R"({"op":"IoWrite8","width":16,"port":"0x0CD6","value":"0x60"})"))),
            "access: width: 16 does not make 8 bits");
  EXPECT_EQ(ErrorOf(DecodeAccess(json::parse(R"({"op":"IoWrite8","width":8,"port":"0xZZ","value":"0x60"})"))),
            "port: 0xZZ is not a number (hex, with or without 0x)");
  MachineConfig m;
  EXPECT_EQ(ErrorOf(DecodeMachineKey("pm1_evt_base", json::parse("2048"), m)),
            "pm1_evt_base: write numbers as hex strings such as \"0x800\"; the JSON number 2048 would be read as "
            "decimal");
  EXPECT_EQ(ErrorOf(DecodeMachineKey("board", json("0x100"), m)), "board: 0x100 is out of range (0x00–0xFF)");
}

}  // namespace
}  // namespace s3wake::model_json
