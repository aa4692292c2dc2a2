// Wire behaviour of the runtime service and compositor messages: exact bytes for what we send, and what
// parses (or does not) of what the peers send. Expected bytes are built by the small encoder below, not by
// the generated code, so an encoding change shows up as a byte difference.

#include "ZirkRPC.pb.h"
#include "ZirkRPCCompositor.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using Bytes = std::string;

// ---- hand-written wire encoder -------------------------------------------------------------------

enum WireType { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Builds raw bytes from a list of byte values, so expected encodings can be written byte by byte;
// each value is truncated to its low eight bits by the char cast.
Bytes bytes(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Base-128 varint: seven bits per byte, low group first, with the high bit set on every byte but
// the last; for example, 300 becomes 0xac 0x02. The do-while writes one 0x00 byte for zero.
Bytes varint(std::uint64_t value) {
    Bytes out;
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

// Field key is the field number shifted left three bits, ORed with the wire type; for example,
// field 11 as a varint gives 0x58, and field 16 gives 128, which needs the two bytes 0x82 0x01.
Bytes key(int field, WireType type) {
    return varint((static_cast<std::uint64_t>(field) << 3) | type);
}

Bytes varintField(int field, std::uint64_t value) {
    return key(field, kVarint) + varint(value);
}

// Writes the low size bytes of bits, least significant first, which is the order fixed32 and
// fixed64 fields use on the wire.
Bytes littleEndian(std::uint64_t bits, int size) {
    Bytes out;
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return out;
}

// Copies the float's bit pattern rather than converting its value; for example, 1.5f has bits
// 0x3fc00000 and comes out as 00 00 c0 3f.
Bytes floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return littleEndian(bits, 4);
}

Bytes floatField(int field, float value) {
    return key(field, kFixed32) + floatBits(value);
}

Bytes doubleField(int field, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return key(field, kFixed64) + littleEndian(bits, 8);
}

// Length-delimited field: key, then the body size as a varint, then the body. It serves strings
// and nested messages alike.
Bytes lengthField(int field, const Bytes& body) {
    return key(field, kLength) + varint(body.size()) + body;
}

// Space-separated lowercase hex, compared instead of raw strings so that a failed EXPECT_EQ prints
// readable bytes.
std::string hex(const Bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : data) {
        const auto b = static_cast<std::uint8_t>(c);
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// Names of the fields that hold a value, as reflection sees them.
std::vector<std::string> setFields(const Message& message) {
    // ListFields reports only fields that are present, so an empty list means nothing is set. Each
    // test here compares the result to at most one name.
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    std::vector<std::string> names;
    for (const auto* field : fields) names.push_back(field->name());
    return names;
}

// Test name from a case's description: "op 12 is not an operation" becomes "Op12IsNotAnOperation".
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    bool wordStart = true;
    // Every run of non-alphanumeric characters starts a new word, and toupper on a digit leaves it
    // unchanged; for example, "intData minus 1 zig-zags to 1" becomes "IntDataMinus1ZigZagsTo1".
    // Descriptions in one table must stay distinct, because gtest needs unique parameter names.
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) == 0) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        wordStart = false;
    }
    return name;
}

Bytes serialised(const Message& message) {
    Bytes out;
    // The partial form serialises even when required fields are missing, so the compositor tests
    // can check the bytes of incomplete messages. EXPECT rather than ASSERT lets the caller go on
    // comparing what came out.
    EXPECT_TRUE(message.SerializePartialToString(&out));
    return out;
}

// ---- runtime service: what we send -----------------------------------------------------------------

struct CommandEncoding {
    // Doubles as the parameter name through caseName and as the text PrintTo shows.
    const char* what;
    // Sets fields on a fresh command; expected holds the whole encoding that these settings must
    // produce.
    std::function<void(Zirk::ServiceCommand&)> fill;
    Bytes expected;
};

// Each expected encoding opens with 0x08, the varint key of field 1 (op), followed by the
// operation number. The other keys follow from key(): 0x70 is field 14, 0x20 field 4, 0x18 field
// 3, 0x35 field 6 as fixed32, 0x2a field 5, 0x38 field 7, and 0x4a field 9 as a length.
const std::vector<CommandEncoding> kCommandEncodings = {
    {"op only, lowest", [](auto& c) { c.set_op(Zirk::ServiceCommand::REQUESTDATA); }, bytes({0x08, 0x00})},
    {"op only, GETREQESTEDCAPABILITIES",
     [](auto& c) { c.set_op(Zirk::ServiceCommand::GETREQESTEDCAPABILITIES); }, bytes({0x08, 18})},
    {"op only, highest", [](auto& c) { c.set_op(Zirk::ServiceCommand::GETEYEFRAMESYNCLOCATION); },
     bytes({0x08, 31})},
    {"intData minus 1 zig-zags to 1",
     [](auto& c) {
         // intData is zig-zag encoded, mapping n to 2n for n >= 0 and to -2n-1 for n < 0. That is
         // why -1 is written as 1 and 1 as 2.
         c.set_op(Zirk::ServiceCommand::REQUESTDATA);
         c.set_intdata(-1);
     },
     bytes({0x08, 0x00, 0x70, 0x01})},
    {"intData 1 zig-zags to 2",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::REQUESTDATA);
         c.set_intdata(1);
     },
     bytes({0x08, 0x00, 0x70, 0x02})},
    {"intData2 extremes zig-zag to the two largest varints",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::REQUESTDATA);
         // Zig-zag maps int64 max to 2^64-2 and int64 min to 2^64-1, written here as ~1 and ~0:
         // field 14 and then field 15, each a ten-byte varint.
         c.set_intdata(std::numeric_limits<std::int64_t>::max());
         c.set_intdata2(std::numeric_limits<std::int64_t>::min());
     },
     bytes({0x08, 0x00}) + varintField(14, ~std::uint64_t{1}) + varintField(15, ~std::uint64_t{0})},
    {"negative int32 takes ten bytes",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::RUNTIMEINFO);
         // A plain int32 is sign-extended to 64 bits before varint encoding, so -1 fills nine 0xff
         // bytes and a final 0x01.
         c.set_protocolversion(-1);
     },
     bytes({0x08, 0x03, 0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
    {"uint64 processId",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::KEEPALIVE);
         c.set_processid(300);
     },
     bytes({0x08, 0x02, 0x18, 0xac, 0x02})},
    {"float tickTime little-endian",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::TICKCALIBRATOR);
         c.set_ticktime(1.5f);
     },
     bytes({0x08, 0x09, 0x35, 0x00, 0x00, 0xc0, 0x3f})},
    {"calibration point of two doubles",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::MANUALDRIFTCORRECTION);
         // 0x2a 0x12 opens an 18-byte submessage: two fields of a one-byte key plus eight bytes
         // each. 0x09 and 0x11 are fields 1 and 2 as fixed64, and the last bytes of each hold 1.0
         // (0x3ff0...) and -2.0 (0xc000...).
         c.mutable_manualcalibrationpoint()->set_x(1.0);
         c.mutable_manualcalibrationpoint()->set_y(-2.0);
     },
     bytes({0x08, 13, 0x2a, 0x12, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x11, 0, 0, 0, 0, 0, 0, 0, 0xc0})},
    {"eye and timing event",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::TIMINGEVENTS);
         c.set_whicheye(Zirk::ServiceCommand::RIGHT);
         // The submessage in field 9 is four bytes: timestamp 1 as field 1, then the timing event
         // as field 2 with value 0. Field 7 carries eye value 1 for RIGHT.
         c.mutable_currenttimingeventdata()->set_timestamp(1);
         c.mutable_currenttimingeventdata()->set_timingevent(Zirk::ServiceCommand::CompositorVSync);
     },
     bytes({0x08, 16, 0x38, 0x01, 0x4a, 0x04, 0x08, 0x01, 0x10, 0x00})},
    {"field 16 has a two-byte tag",
     [](auto& c) {
         c.set_op(Zirk::ServiceCommand::STARTPLAYBACK);
         c.set_stringplayfilepath("a.rec");
     },
     bytes({0x08, 26, 0x82, 0x01, 0x05}) + "a.rec"},
    {"fields go out in number order, not declaration order",
     [](auto& c) {
         // Set in scrambled order, yet they come out as fields 10, 11, 12 and 13 (keys 0x50, 0x58,
         // 0x60, 0x68) after op, because the serialiser writes by field number.
         c.set_needsdirectscreenaccess(true);
         c.set_booldata(true);
         c.set_isinternal(true);
         c.set_profileid(7);
         c.set_op(Zirk::ServiceCommand::SETPROFILE);
     },
     bytes({0x08, 17, 0x50, 0x07, 0x58, 0x01, 0x60, 0x01, 0x68, 0x01})},
};

// gtest uses this overload to print a failing parameter, so the description is shown instead of a
// raw memory dump of the struct.
void PrintTo(const CommandEncoding& c, std::ostream* os) {
    *os << c.what;
}

class ServiceCommandEncoding : public testing::TestWithParam<CommandEncoding> {};

TEST_P(ServiceCommandEncoding, SerialisesToExactBytesAndParsesBack) {
    Zirk::ServiceCommand command;
    GetParam().fill(command);
    // SerializeToString fails on a message with unset required fields, so this check reports that
    // case separately from a byte mismatch.
    ASSERT_TRUE(command.IsInitialized());
    Bytes out;
    ASSERT_TRUE(command.SerializeToString(&out));
    EXPECT_EQ(hex(out), hex(GetParam().expected));
    // ByteSizeLong is checked against the expected bytes as well, because a size that disagrees
    // with the bytes written would break framing for a caller that sizes its buffer first.
    EXPECT_EQ(command.ByteSizeLong(), GetParam().expected.size());

    Zirk::ServiceCommand parsed;
    // Parses the hand-built bytes rather than the serialised output, so the check also holds when
    // the two differ.
    ASSERT_TRUE(parsed.ParseFromString(GetParam().expected));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, command)) << parsed.ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Protocol, ServiceCommandEncoding, testing::ValuesIn(kCommandEncodings),
                         caseName<CommandEncoding>);

TEST(ServiceCommandWire, OpAloneParsesIntoAClearedCommand) {
    Zirk::ServiceCommand command;
    command.set_op(Zirk::ServiceCommand::STOPDATA);
    command.set_datatype(4);
    command.set_isinternal(true);
    command.mutable_manualcalibrationpoint()->set_x(1);
    command.set_stringplayfilepath("left over");

    // ParseFromString clears the message before reading. Every field set above must therefore
    // vanish, leaving only op 2 (KEEPALIVE).
    ASSERT_TRUE(command.ParseFromString(bytes({0x08, 0x02})));
    EXPECT_EQ(command.op(), Zirk::ServiceCommand::KEEPALIVE);
    EXPECT_EQ(setFields(command), std::vector<std::string>{"op"});
    EXPECT_EQ(command.unknown_fields().field_count(), 0);
    EXPECT_FALSE(command.has_manualcalibrationpoint());
}

struct FlagCase {
    const char* name;
    // Varint key byte of the flag's field, as it appears on the wire.
    std::uint8_t tag;
    // Member-function pointers let one loop body check each flag through its own accessors.
    bool (Zirk::ServiceCommand::*get)() const;
    bool (Zirk::ServiceCommand::*has)() const;
    void (Zirk::ServiceCommand::*set)(bool);
};

// The service reads an absent flag as false but tells "sent false" from "not sent" on the wire.
TEST(ServiceCommandWire, DefaultFalseFlagsAreWrittenOnlyWhenSet) {
    const FlagCase flags[] = {
        {"isInternal", 0x58, &Zirk::ServiceCommand::isinternal, &Zirk::ServiceCommand::has_isinternal,
         &Zirk::ServiceCommand::set_isinternal},
        {"needsDirectScreenAccess", 0x68, &Zirk::ServiceCommand::needsdirectscreenaccess,
         &Zirk::ServiceCommand::has_needsdirectscreenaccess, &Zirk::ServiceCommand::set_needsdirectscreenaccess},
    };
    for (const FlagCase& flag : flags) {
        SCOPED_TRACE(flag.name);
        Zirk::ServiceCommand command;
        command.set_op(Zirk::ServiceCommand::REQUESTDATA);
        // Only has() tells the two apart: before any set, the getter reads false and nothing
        // beyond op is written.
        EXPECT_FALSE((command.*flag.get)());
        EXPECT_FALSE((command.*flag.has)());
        EXPECT_EQ(hex(serialised(command)), hex(bytes({0x08, 0x00})));

        (command.*flag.set)(false);
        EXPECT_TRUE((command.*flag.has)());
        EXPECT_EQ(hex(serialised(command)), hex(bytes({0x08, 0x00, flag.tag, 0x00})));

        (command.*flag.set)(true);
        EXPECT_EQ(hex(serialised(command)), hex(bytes({0x08, 0x00, flag.tag, 0x01})));

        Zirk::ServiceCommand parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes({0x08, 0x00})));
        EXPECT_FALSE((parsed.*flag.get)());
        EXPECT_FALSE((parsed.*flag.has)());
        // Reusing parsed is valid because each ParseFromString starts from a cleared message.
        ASSERT_TRUE(parsed.ParseFromString(bytes({0x08, 0x00, flag.tag, 0x00})));
        EXPECT_FALSE((parsed.*flag.get)());
        EXPECT_TRUE((parsed.*flag.has)());
    }
}

// ---- runtime service: what parses ------------------------------------------------------------------

struct ParseCase {
    const char* what;
    Bytes data;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.what;
}

// Valid encodings that miss a required field: a partial parse accepts them, a full parse must not.
const std::vector<ParseCase> kCommandsMissingRequired = {
    {"empty", ""},
    {"no op", varintField(10, 3)},
    {"op 12 is not an operation", varintField(1, 12)},
    {"op 22 is not an operation", varintField(1, 22)},
    {"op 32 is not an operation", varintField(1, 32)},
    {"negative op", varintField(1, ~std::uint64_t{0})},
    {"calibration point without y", varintField(1, 13) + lengthField(5, doubleField(1, 0.5))},
    {"timing event data without event", varintField(1, 16) + lengthField(9, varintField(1, 5))},
    {"timing event 1 is not an event", varintField(1, 16) + lengthField(9, varintField(1, 5) + varintField(2, 1))},
};

class ServiceCommandMissingRequired : public testing::TestWithParam<ParseCase> {};

TEST_P(ServiceCommandMissingRequired, DoesNotParse) {
    Zirk::ServiceCommand command;
    // Both calls parse the same bytes into one object; the second succeeds because a partial parse
    // skips the required-field check. IsInitialized then confirms that the result still lacks
    // something.
    EXPECT_FALSE(command.ParseFromString(GetParam().data)) << GetParam().what;
    EXPECT_TRUE(command.ParsePartialFromString(GetParam().data)) << GetParam().what;
    EXPECT_FALSE(command.IsInitialized());
}

INSTANTIATE_TEST_SUITE_P(Protocol, ServiceCommandMissingRequired, testing::ValuesIn(kCommandsMissingRequired),
                         caseName<ParseCase>);

// An operation number the schema does not name is kept as an unknown field, never as op.
TEST(ServiceCommandWire, UndefinedOperationLeavesOpUnsetAndKeepsTheNumber) {
    // 12 and 22 fall inside the operation range and 32 lies past the highest operation, 31. Each
    // ends up in the unknown field set with its number and value intact.
    for (std::uint64_t value : {12u, 22u, 32u}) {
        SCOPED_TRACE(value);
        const Bytes data = varintField(1, value);
        Zirk::ServiceCommand command;
        ASSERT_TRUE(command.ParsePartialFromString(data));
        EXPECT_FALSE(command.has_op());
        ASSERT_EQ(command.unknown_fields().field_count(), 1);
        EXPECT_EQ(command.unknown_fields().field(0).number(), 1);
        EXPECT_EQ(command.unknown_fields().field(0).varint(), value);
        // Unknown fields are written back unchanged, so a command whose op was not understood
        // still round-trips to the same bytes.
        EXPECT_EQ(hex(serialised(command)), hex(data));
    }
    // The named neighbours of those undefined values, checked to show that the gaps are exactly 12
    // and 22.
    for (std::uint64_t value : {11u, 13u, 21u, 23u, 31u}) {
        SCOPED_TRACE(value);
        Zirk::ServiceCommand command;
        ASSERT_TRUE(command.ParseFromString(varintField(1, value)));
        EXPECT_EQ(static_cast<std::uint64_t>(command.op()), value);
    }
}

TEST(ServiceCommandWire, UndefinedEyeLeavesOnlyThatFieldUnset) {
    Zirk::ServiceCommand command;
    // A full parse still succeeds here, since the eye field is not among the required fields that
    // fail a parse.
    ASSERT_TRUE(command.ParseFromString(varintField(1, 0) + varintField(7, 2)));
    EXPECT_FALSE(command.has_whicheye());
    // An unset enum reads as its default, which the assertion shows to be LEFT.
    EXPECT_EQ(command.whicheye(), Zirk::ServiceCommand::LEFT);
    EXPECT_EQ(command.unknown_fields().field_count(), 1);
}

// ---- runtime service replies -----------------------------------------------------------------------

const Bytes kHardwareInfo = lengthField(1, "SN-1") + lengthField(2, "Maker") + lengthField(3, "Model");

// Field 1 is the Error flag, which every complete reply needs; field 12 holds the hardware info.
const std::vector<ParseCase> kRepliesMissingRequired = {
    {"empty", ""},
    {"no Error", varintField(3, 7)},
    {"no Error, only strings", lengthField(2, "addr") + lengthField(13, "text")},
    {"hardware info without serialNumber",
     varintField(1, 0) + lengthField(12, lengthField(2, "Maker") + lengthField(3, "Model"))},
    {"hardware info without manufacturer",
     varintField(1, 0) + lengthField(12, lengthField(1, "SN-1") + lengthField(3, "Model"))},
    {"hardware info without modelName",
     varintField(1, 0) + lengthField(12, lengthField(1, "SN-1") + lengthField(2, "Maker"))},
    {"empty hardware info", varintField(1, 0) + lengthField(12, "")},
    {"calibration point without x", varintField(1, 0) + lengthField(5, lengthField(1, doubleField(2, 1.0)))},
};

class ServerResponseMissingRequired : public testing::TestWithParam<ParseCase> {};

TEST_P(ServerResponseMissingRequired, DoesNotParse) {
    Zirk::ServerResponse response;
    // These bytes are well formed, so only the full parse, which also checks required fields,
    // fails.
    EXPECT_FALSE(response.ParseFromString(GetParam().data)) << GetParam().what;
    EXPECT_TRUE(response.ParsePartialFromString(GetParam().data)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Protocol, ServerResponseMissingRequired, testing::ValuesIn(kRepliesMissingRequired),
                         caseName<ParseCase>);

// Broken encodings: nothing parses them, not even a partial parse.
const std::vector<ParseCase> kMalformedReplies = {
    {"tag without value", bytes({0x08})},
    {"unfinished varint", bytes({0x08, 0x80})},
    {"string longer than the data", bytes({0x08, 0x00, 0x12, 0x05, 'a', 'b'})},
    {"float cut short", bytes({0x08, 0x00}) + lengthField(6, bytes({0x0d, 0x00, 0x00}))},
    {"wire type 7", bytes({0x08, 0x00, 0x0f})},
    {"field number 0", bytes({0x08, 0x00, 0x00, 0x00})},
    {"end group without start", bytes({0x08, 0x00, 0x0c})},
};

class ServerResponseMalformed : public testing::TestWithParam<ParseCase> {};

TEST_P(ServerResponseMalformed, DoesNotParse) {
    Zirk::ServerResponse response;
    EXPECT_FALSE(response.ParseFromString(GetParam().data)) << GetParam().what;
    // Unlike the missing-required cases, even the partial parse fails, because the damage is in
    // the encoding itself.
    EXPECT_FALSE(response.ParsePartialFromString(GetParam().data)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Protocol, ServerResponseMalformed, testing::ValuesIn(kMalformedReplies), caseName<ParseCase>);

TEST(ServerResponseWire, ErrorFalseAloneParsesIntoAClearedReply) {
    Zirk::ServerResponse response;
    response.set_error(true);
    response.set_stringdata("left over");
    response.mutable_matrixdata()->add_values(1.0f);

    // The parse clears the earlier string and matrix, leaving Error present and false.
    ASSERT_TRUE(response.ParseFromString(bytes({0x08, 0x00})));
    EXPECT_TRUE(response.has_error());
    EXPECT_FALSE(response.error());
    // Reflection reports the schema's field name, which is capitalised as "Error".
    EXPECT_EQ(setFields(response), std::vector<std::string>{"Error"});
}

TEST(ServerResponseWire, RequiredStringsMayBeEmpty) {
    Zirk::ServerResponse response;
    // Required strings count as present once their keys appear, even with a length of 0.
    ASSERT_TRUE(response.ParseFromString(
        varintField(1, 0) + lengthField(12, lengthField(1, "") + lengthField(2, "") + lengthField(3, ""))));
    EXPECT_TRUE(response.headsethardwareinfo().has_modelname());
}

TEST(ServerResponseWire, ReadsEveryFieldWithItsEncoding) {
    const Bytes calibrationPoint = doubleField(1, 0.5) + doubleField(2, -0.25);
    // Field 4 is version with build_num 300; field 5 is calibration data (point, scale, stop
    // flag); field 6 holds four floats of projection data; fields 10 and 11 are zig-zag varints.
    const Bytes data = varintField(1, 1) + lengthField(2, "mem") + varintField(3, 3) +
                       lengthField(4, varintField(1, 1) + varintField(2, 2) + varintField(3, 300)) +
                       lengthField(5, lengthField(1, calibrationPoint) + floatField(2, 2.0f) + varintField(3, 1)) +
                       lengthField(6, floatField(1, -1.0f) + floatField(2, 1.0f) + floatField(3, 0.5f) +
                                          floatField(4, -0.5f)) +
                       varintField(8, 0x40) + varintField(9, 1) + varintField(10, 3) + varintField(11, 4) +
                       lengthField(12, kHardwareInfo) + lengthField(13, "text");

    Zirk::ServerResponse response;
    ASSERT_TRUE(response.ParseFromString(data));
    EXPECT_TRUE(response.error());
    EXPECT_EQ(response.dataaddress(), "mem");
    EXPECT_EQ(response.errorcode(), 3);
    EXPECT_EQ(response.version().build_num(), 300);
    EXPECT_EQ(response.calibrationdata().calibrationpoint().y(), -0.25);
    // The point carries only fields 1 and 2, so z reads as not present.
    EXPECT_FALSE(response.calibrationdata().calibrationpoint().has_z());
    EXPECT_EQ(response.calibrationdata().calibrationscale(), 2.0f);
    EXPECT_TRUE(response.calibrationdata().shouldstopcalibration());
    EXPECT_EQ(response.projectiondata().fr_left(), -1.0f);
    EXPECT_EQ(response.projectiondata().fr_bottom(), -0.5f);
    EXPECT_EQ(response.capabilities(), 0x40);
    EXPECT_TRUE(response.booldata());
    EXPECT_EQ(response.intdata(), -2);  // zig-zag 3
    EXPECT_EQ(response.intdata2(), 2);  // zig-zag 4
    EXPECT_EQ(response.headsethardwareinfo().manufacturer(), "Maker");
    EXPECT_EQ(response.stringdata(), "text");

    // Written back in number order: 12 before 13, although 13 is declared first.
    EXPECT_EQ(hex(serialised(response)), hex(data));
}

TEST(ServerResponseWire, VersionReadsZeroWhenAbsent) {
    Zirk::ServerResponse response;
    // Only minor_num, field 2 of the version submessage, is sent.
    ASSERT_TRUE(response.ParseFromString(varintField(1, 0) + lengthField(4, varintField(2, 5))));
    // Absent scalars in a present submessage read as zero and report no presence.
    EXPECT_EQ(response.version().major_num(), 0);
    EXPECT_FALSE(response.version().has_major_num());
    EXPECT_EQ(response.version().minor_num(), 5);
}

std::vector<float> sixteenValues() {
    std::vector<float> values;
    // Values run from -3.25 to 4.25 in steps of 0.5. Each is exact in binary, so EXPECT_EQ on
    // floats is reliable.
    for (int i = 0; i < 16; ++i) values.push_back(static_cast<float>(i) * 0.5f - 3.25f);
    return values;
}

TEST(ServerResponseWire, MatrixValuesAreOneFieldEachAndThePackedFormParsesTheSame) {
    Zirk::ServerResponse::MatrixData matrix;
    matrix.set_rows(4);
    matrix.set_cols(4);
    Bytes unpacked = varintField(1, 4) + varintField(2, 4);
    Bytes packedValues;
    for (float value : sixteenValues()) {
        matrix.add_values(value);
        // 0x1d is field 3 as fixed32: one key per value.
        unpacked += bytes({0x1d}) + floatBits(value);
        packedValues += floatBits(value);
    }
    // 0x1a is field 3 as a length-delimited block, and 64 is 16 values of four bytes each. The
    // parser must accept this packed form even though the serialiser writes the unpacked one.
    const Bytes packed = varintField(1, 4) + varintField(2, 4) + bytes({0x1a, 64}) + packedValues;

    // rows and cols take two bytes each; each value takes one key byte plus four data bytes, so 4
    // + 80 = 84.
    EXPECT_EQ(matrix.ByteSizeLong(), 4u + 16u * 5u);
    EXPECT_EQ(hex(serialised(matrix)), hex(unpacked));

    Zirk::ServerResponse::MatrixData fromPacked;
    ASSERT_TRUE(fromPacked.ParseFromString(packed));
    EXPECT_TRUE(MessageDifferencer::Equals(fromPacked, matrix)) << fromPacked.ShortDebugString();
    // Re-serialising the packed input yields the unpacked form, so the packed form is not kept.
    EXPECT_EQ(hex(serialised(fromPacked)), hex(unpacked));

    Zirk::ServerResponse response;
    // The same packed matrix is then read while nested in a reply as field 7.
    ASSERT_TRUE(response.ParseFromString(varintField(1, 0) + lengthField(7, packed)));
    ASSERT_EQ(response.matrixdata().values_size(), 16);
    EXPECT_EQ(response.matrixdata().values(15), sixteenValues()[15]);
}

// ---- compositor -------------------------------------------------------------------------------------

Zirk::CompositorClientRequest newClientRequest(Zirk::CompositorClientType type) {
    // Fills in the required message type and both required client info fields, so the result is
    // complete and can be serialised and parsed in full.
    Zirk::CompositorClientRequest request;
    request.set_messagetype(Zirk::NEW_CLIENT);
    request.mutable_clientinfo()->set_protocolversion(1);
    request.mutable_clientinfo()->set_clienttype(type);
    return request;
}

TEST(CompositorRequestWire, ClientInfoWithoutClientTypeIsIncompleteButSerialises) {
    Zirk::CompositorClientRequest request;
    request.set_messagetype(Zirk::NEW_CLIENT);
    request.mutable_clientinfo()->set_protocolversion(1);

    EXPECT_FALSE(request.clientinfo().IsInitialized());
    EXPECT_FALSE(request.IsInitialized());
    // The error string names the missing field by its path from the top-level message.
    EXPECT_EQ(request.InitializationErrorString(), "clientInfo.clientType");

    // Message type 0 (NEW_CLIENT), then field 3 with two bytes: protocolVersion 1 and no client
    // type.
    const Bytes expected = bytes({0x08, 0x00, 0x1a, 0x02, 0x08, 0x01});
    Bytes out;
    ASSERT_TRUE(request.SerializePartialToString(&out));
    EXPECT_EQ(hex(out), hex(expected));

    Zirk::CompositorClientRequest parsed;
    // The same bytes fail a full parse, because the nested required field is still missing.
    EXPECT_FALSE(parsed.ParseFromString(expected));
}

TEST(CompositorRequestWire, ClientTypesAreVarintsAndNoDisplayTakesTenBytes) {
    struct Case {
        Zirk::CompositorClientType type;
        Bytes encoded;
    };
    const Case cases[] = {
        {Zirk::INTERNAL_NO_DISPLAY, bytes({0x80, 0x80, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {Zirk::BASE, bytes({0x00})},
        {Zirk::OVERLAY, bytes({0x80, 0x80, 0x04})},
        {Zirk::DIAGNOSTIC, bytes({0x80, 0x80, 0x08})},
        {Zirk::INTERNAL_OVERLAY, bytes({0x80, 0x80, 0x0c})},
        {Zirk::INTERNAL_DIAGNOSTIC, bytes({0x80, 0x80, 0x10})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // 0x08 0x01 is protocolVersion 1 and 0x10 is the key of the client type field, field 2.
        const Bytes clientInfo = bytes({0x08, 0x01, 0x10}) + c.encoded;
        const Bytes expected = bytes({0x08, 0x00}) + lengthField(3, clientInfo);
        EXPECT_EQ(hex(serialised(newClientRequest(c.type))), hex(expected));

        Zirk::CompositorClientRequest parsed;
        ASSERT_TRUE(parsed.ParseFromString(expected));
        EXPECT_EQ(parsed.clientinfo().clienttype(), c.type);
    }
}

TEST(CompositorRequestWire, UndefinedClientTypeLeavesItUnsetSoTheRequestDoesNotParse) {
    // 65537 and 1 fall between named values, 327680 (5 × 65536) lies past the largest, and -1 and
    // -131072 lie next to and below the one negative name. None is named, so each becomes an
    // unknown field.
    for (std::int64_t value : {65537, 327680, 1, -1, -131072}) {
        SCOPED_TRACE(value);
        const Bytes data =
            varintField(1, 0) + lengthField(3, varintField(1, 1) + varintField(2, static_cast<std::uint64_t>(value)));
        Zirk::CompositorClientRequest request;
        // Client type is required inside client info, so losing it to the unknown set fails the
        // full parse of the whole request.
        EXPECT_FALSE(request.ParseFromString(data));
        ASSERT_TRUE(request.ParsePartialFromString(data));
        EXPECT_FALSE(request.clientinfo().has_clienttype());
        ASSERT_EQ(request.clientinfo().unknown_fields().field_count(), 1);
        // The unknown set stores the raw 64-bit varint; casting it back to signed recovers the
        // negative values.
        EXPECT_EQ(static_cast<std::int64_t>(request.clientinfo().unknown_fields().field(0).varint()), value);
    }
}

TEST(CompositorRequestWire, EveryFieldInNumberOrder) {
    Zirk::CompositorClientRequest request = newClientRequest(Zirk::OVERLAY);
    request.set_protocolversion(3);
    request.set_processid(-1);
    request.set_messagetype(Zirk::HEARTBEAT);
    request.set_clientguid("g");
    auto* info = request.mutable_clientinfo();
    info->set_clientapi(Zirk::OPENGL);
    info->set_disablefading(true);

    // processId is int64, not sint64: -1 is ten bytes, not one.
    const Bytes expected = bytes({0x08, 0x01}) + lengthField(2, "g") +
                           lengthField(3, bytes({0x08, 0x01, 0x10, 0x80, 0x80, 0x04, 0x18, 0x01, 0x30, 0x01})) +
                           varintField(4, ~std::uint64_t{0}) + varintField(5, 3);
    EXPECT_EQ(hex(serialised(request)), hex(expected));

    Zirk::CompositorClientRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(expected));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, request)) << parsed.ShortDebugString();
    EXPECT_EQ(parsed.processid(), -1);
}

TEST(CompositorRequestWire, UndefinedApiOrMessageType) {
    Zirk::CompositorClientRequest request;
    ASSERT_TRUE(request.ParseFromString(varintField(1, 0) +
                                        lengthField(3, varintField(1, 1) + varintField(2, 0) + varintField(3, 3))));
    EXPECT_FALSE(request.clientinfo().has_clientapi());

    // Message type 6 is not named, so the required message type ends up unset and the full parse
    // fails. Value 5 is the last one accepted.
    EXPECT_FALSE(request.ParseFromString(varintField(1, 6)));
    EXPECT_TRUE(request.ParseFromString(varintField(1, 5)));
    EXPECT_EQ(request.messagetype(), Zirk::STOP_STATUS);
}

struct DisableFlag {
    const char* name;
    // Key byte of each flag: fields 4 to 7 of client info as varints.
    std::uint8_t tag;
    bool (Zirk::CompositorClientRequest_ClientInfo::*get)() const;
    bool (Zirk::CompositorClientRequest_ClientInfo::*has)() const;
    void (Zirk::CompositorClientRequest_ClientInfo::*set)(bool);
};

TEST(CompositorRequestWire, DisableFlagsDefaultFalseAndAreWrittenOnlyWhenSet) {
    using Info = Zirk::CompositorClientRequest_ClientInfo;
    const DisableFlag flags[] = {
        {"disableTimeWarp", 0x20, &Info::disabletimewarp, &Info::has_disabletimewarp, &Info::set_disabletimewarp},
        {"disableBlending", 0x28, &Info::disableblending, &Info::has_disableblending, &Info::set_disableblending},
        {"disableFading", 0x30, &Info::disablefading, &Info::has_disablefading, &Info::set_disablefading},
        {"disableDistortion", 0x38, &Info::disabledistortion, &Info::has_disabledistortion,
         &Info::set_disabledistortion},
    };
    // protocolVersion 2 and client type BASE, the minimum complete client info.
    const Bytes base = bytes({0x08, 0x02, 0x10, 0x00});
    for (const DisableFlag& flag : flags) {
        SCOPED_TRACE(flag.name);
        Info info;
        info.set_protocolversion(2);
        info.set_clienttype(Zirk::BASE);
        EXPECT_FALSE((info.*flag.get)());
        EXPECT_FALSE((info.*flag.has)());
        EXPECT_EQ(hex(serialised(info)), hex(base));

        (info.*flag.set)(false);
        EXPECT_TRUE((info.*flag.has)());
        EXPECT_EQ(hex(serialised(info)), hex(base + bytes({flag.tag, 0x00})));
        (info.*flag.set)(true);
        EXPECT_EQ(hex(serialised(info)), hex(base + bytes({flag.tag, 0x01})));

        Info parsed;
        ASSERT_TRUE(parsed.ParseFromString(base));
        EXPECT_FALSE((parsed.*flag.get)());
        EXPECT_FALSE((parsed.*flag.has)());
    }
}

TEST(CompositorReplyWire, EmptyReplyParsesWithNothingSet) {
    Zirk::CompositorServiceReply reply;
    reply.set_wassuccessful(true);
    reply.set_sharedmemaddr("left over");
    // The reply has no required fields, so empty input parses, and the parse clears the earlier
    // values.
    ASSERT_TRUE(reply.ParseFromString(""));
    EXPECT_TRUE(setFields(reply).empty());
}

TEST(CompositorReplyWire, ResponseDetailAcceptsOnlyNamedValues) {
    for (std::uint64_t value = 0; value <= 16; ++value) {
        SCOPED_TRACE(value);
        // The named response details are 0 to 7 and 15. Values 8 to 14 and 16 go to the unknown
        // set and read as the default 0.
        const bool named = value <= 7 || value == 15;
        Zirk::CompositorServiceReply reply;
        ASSERT_TRUE(reply.ParseFromString(varintField(2, 1) + varintField(4, value)));
        EXPECT_TRUE(reply.wassuccessful());
        EXPECT_EQ(reply.has_responsedetail(), named);
        EXPECT_EQ(static_cast<std::uint64_t>(reply.responsedetail()), named ? value : 0u);
        EXPECT_EQ(reply.unknown_fields().field_count(), named ? 0 : 1);
    }
    Zirk::CompositorServiceReply reply;
    // A reply without field 2 still parses, which shows that wasSuccessful is not required here.
    ASSERT_TRUE(reply.ParseFromString(varintField(4, 15)));
    EXPECT_EQ(reply.responsedetail(), Zirk::CompositorServiceReply::UNKNOWN_COMMAND);
}

TEST(CompositorReplyWire, UndefinedMessageTypeParsesAndReadsUnset) {
    Zirk::CompositorServiceReply reply;
    // Message type 6 is not named. Unlike the request, the reply parses and reports message type 0
    // (NEW_CLIENT) by default, while the other fields are kept.
    ASSERT_TRUE(reply.ParseFromString(varintField(1, 6) + lengthField(5, "shm")));
    EXPECT_FALSE(reply.has_messagetype());
    EXPECT_EQ(reply.messagetype(), Zirk::NEW_CLIENT);
    EXPECT_EQ(reply.sharedmemaddr(), "shm");

    ASSERT_TRUE(reply.ParseFromString(varintField(1, 4) + lengthField(3, "ok")));
    EXPECT_EQ(reply.messagetype(), Zirk::REQUEST_STATUS);
    EXPECT_EQ(reply.responsestring(), "ok");
}

// ---- both protocols: fields a newer peer adds survive a round trip -------------------------------

struct UnknownCase {
    const char* what;
    const Message* prototype;
    // This order matters because the serialiser writes known fields in number order and then
    // unknown ones in the order they were read; any other order would not round-trip byte for
    // byte.
    Bytes data;  // known fields first, in number order, then unknown ones
};

TEST(ProtocolWire, UnknownFieldsSurviveParseAndSerialise) {
    // Covers each wire type except groups, a two-byte key (field 2000) and the largest field
    // number, 536870911 (2^29 − 1).
    const Bytes extras = varintField(99, 5) + lengthField(100, "new") + floatField(101, 1.0f) +
                         doubleField(2000, 2.0) + varintField(536870911, 1);
    const UnknownCase cases[] = {
        {"command, unused number 8", &Zirk::ServiceCommand::default_instance(),
         varintField(1, 2) + varintField(8, 1) + lengthField(17, "x")},
        {"command", &Zirk::ServiceCommand::default_instance(), varintField(1, 2) + extras},
        {"reply", &Zirk::ServerResponse::default_instance(), varintField(1, 0) + varintField(14, 9) + extras},
        {"reply, inside hardware info", &Zirk::ServerResponse::default_instance(),
         varintField(1, 0) + lengthField(12, kHardwareInfo + extras)},
        {"compositor request", &Zirk::CompositorClientRequest::default_instance(),
         varintField(1, 1) + lengthField(3, varintField(1, 1) + varintField(2, 0) + varintField(8, 1)) + extras},
        {"compositor reply", &Zirk::CompositorServiceReply::default_instance(), varintField(2, 1) + extras},
    };
    for (const UnknownCase& c : cases) {
        SCOPED_TRACE(c.what);
        // New() on the default instance creates an empty message of the same concrete type, so one
        // loop covers all four message types.
        std::unique_ptr<Message> message(c.prototype->New());
        ASSERT_TRUE(message->ParseFromString(c.data));
        Bytes out;
        ASSERT_TRUE(message->SerializeToString(&out));
        EXPECT_EQ(hex(out), hex(c.data));
    }
}

}  // namespace
