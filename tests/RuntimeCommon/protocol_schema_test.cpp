// The two protocol schemas as the generated descriptors see them, checked against tables written out
// here by hand. The runtime service and the compositor are built from the same schemas, so any drift
// in a name, number, label, type, default or declaration order breaks the wire format with them.

#include "ZirkRPC.pb.h"
#include "ZirkRPCCompositor.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The users rely on reflection (full runtime), not the lite one, and on the nested names.
static_assert(std::is_base_of<google::protobuf::Message, Zirk::ServiceCommand>::value, "full runtime");
static_assert(std::is_base_of<google::protobuf::Message, Zirk::CompositorServiceReply>::value, "full runtime");
// Code may use either the nested or the flattened generated name, so both must denote the same
// class.
static_assert(std::is_same<Zirk::ServiceCommand::CalibrationPoint, Zirk::ServiceCommand_CalibrationPoint>::value,
              "nested name");
static_assert(std::is_same<Zirk::ServerResponse::MatrixData, Zirk::ServerResponse_MatrixData>::value,
              "nested name");
static_assert(std::is_same<Zirk::CompositorClientRequest::ClientInfo,
                           Zirk::CompositorClientRequest_ClientInfo>::value,
              "nested name");

// Short label names keep the field tables below readable.
constexpr auto REQ = FieldDescriptor::LABEL_REQUIRED;
constexpr auto OPT = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto REP = FieldDescriptor::LABEL_REPEATED;

// One expected field, compared with the descriptor's field at the same position.
struct FieldRow {
    const char* name;
    // Tag number on the wire; rows follow declaration order, which is not always ascending, e.g.
    // 13 before 12 in ServiceCommand.
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
    const char* typeName;      // full name of the message or enum type; "" for scalars
    const char* defaultValue;  // as written in the schema; nullptr when the schema states none
};

// One expected message type, looked up by name in the generated pool and also reached through its
// generated class.
struct MessageRow {
    const char* fullName;
    // The generated class's descriptor accessor, so a name that resolves to a different class is
    // caught.
    const Descriptor* (*generated)();
    std::vector<FieldRow> fields;  // in declaration order
    // Full names of the nested message types, in declaration order.
    std::vector<const char*> nestedMessages;
    std::vector<const char*> nestedEnums;
};

// One expected enum type, with each value's name and number.
struct EnumRow {
    const char* fullName;
    // The generated descriptor function for the enum, compared with the pool lookup by name.
    const EnumDescriptor* (*generated)();
    std::vector<std::pair<const char*, int>> values;  // in declaration order
};

// One expected .proto file, with its top-level messages and enums in declaration order.
struct FileRow {
    const char* name;
    const FileDescriptor* (*generated)();
    std::vector<const char*> messages;
    std::vector<const char*> enums;
};

// Every message type of both files, nested ones as rows of their own under their full dotted
// names; each row runs once through every MessageSchema test. Defaults are written as the
// descriptor proto stores them, e.g. "false" and "0".
const std::vector<MessageRow> kMessages = {
    {"Zirk.ServiceCommand",
     &Zirk::ServiceCommand::descriptor,
     {
         {"op", 1, REQ, FieldDescriptor::TYPE_ENUM, "Zirk.ServiceCommand.Operation", nullptr},
         {"datatype", 2, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"processId", 3, OPT, FieldDescriptor::TYPE_UINT64, "", nullptr},
         {"protocolVersion", 4, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"manualCalibrationPoint", 5, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServiceCommand.CalibrationPoint",
          nullptr},
         {"tickTime", 6, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
         {"whichEye", 7, OPT, FieldDescriptor::TYPE_ENUM, "Zirk.ServiceCommand.Eye", nullptr},
         {"currentTimingEventdata", 9, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServiceCommand.TimingEventData",
          nullptr},
         {"profileId", 10, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"isInternal", 11, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
         {"needsDirectScreenAccess", 13, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
         {"boolData", 12, OPT, FieldDescriptor::TYPE_BOOL, "", nullptr},
         {"intData", 14, OPT, FieldDescriptor::TYPE_SINT64, "", nullptr},
         {"intData2", 15, OPT, FieldDescriptor::TYPE_SINT64, "", nullptr},
         {"stringPlayFilePath", 16, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
     },
     {"Zirk.ServiceCommand.CalibrationPoint", "Zirk.ServiceCommand.TimingEventData"},
     {"Zirk.ServiceCommand.Operation", "Zirk.ServiceCommand.Eye", "Zirk.ServiceCommand.TimingEvent"}},
    {"Zirk.ServiceCommand.CalibrationPoint",
     &Zirk::ServiceCommand_CalibrationPoint::descriptor,
     {
         {"x", 1, REQ, FieldDescriptor::TYPE_DOUBLE, "", nullptr},
         {"y", 2, REQ, FieldDescriptor::TYPE_DOUBLE, "", nullptr},
         {"z", 3, OPT, FieldDescriptor::TYPE_DOUBLE, "", nullptr},
     },
     {},
     {}},
    {"Zirk.ServiceCommand.TimingEventData",
     &Zirk::ServiceCommand_TimingEventData::descriptor,
     {
         {"timestamp", 1, REQ, FieldDescriptor::TYPE_UINT64, "", nullptr},
         {"timingevent", 2, REQ, FieldDescriptor::TYPE_ENUM, "Zirk.ServiceCommand.TimingEvent", nullptr},
     },
     {},
     {}},
    {"Zirk.Version",
     &Zirk::Version::descriptor,
     {
         {"major_num", 1, OPT, FieldDescriptor::TYPE_INT32, "", "0"},
         {"minor_num", 2, OPT, FieldDescriptor::TYPE_INT32, "", "0"},
         {"build_num", 3, OPT, FieldDescriptor::TYPE_INT32, "", "0"},
     },
     {},
     {}},
    {"Zirk.ServerResponse",
     &Zirk::ServerResponse::descriptor,
     {
         {"Error", 1, REQ, FieldDescriptor::TYPE_BOOL, "", nullptr},
         {"dataAddress", 2, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"errorCode", 3, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"version", 4, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.Version", nullptr},
         {"calibrationData", 5, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServerResponse.CalibrationData", nullptr},
         {"projectionData", 6, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServerResponse.ProjectionData", nullptr},
         {"matrixData", 7, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServerResponse.MatrixData", nullptr},
         {"capabilities", 8, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"boolData", 9, OPT, FieldDescriptor::TYPE_BOOL, "", nullptr},
         {"intData", 10, OPT, FieldDescriptor::TYPE_SINT64, "", nullptr},
         {"intData2", 11, OPT, FieldDescriptor::TYPE_SINT64, "", nullptr},
         {"stringData", 13, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"headsetHardwareInfo", 12, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServerResponse.HeadsetHardwareInfo",
          nullptr},
     },
     {"Zirk.ServerResponse.CalibrationData", "Zirk.ServerResponse.ProjectionData", "Zirk.ServerResponse.MatrixData",
      "Zirk.ServerResponse.HeadsetHardwareInfo"},
     {}},
    {"Zirk.ServerResponse.CalibrationData",
     &Zirk::ServerResponse_CalibrationData::descriptor,
     {
         {"calibrationPoint", 1, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.ServiceCommand.CalibrationPoint", nullptr},
         {"calibrationscale", 2, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
         {"shouldStopCalibration", 3, OPT, FieldDescriptor::TYPE_BOOL, "", nullptr},
     },
     {},
     {}},
    {"Zirk.ServerResponse.ProjectionData",
     &Zirk::ServerResponse_ProjectionData::descriptor,
     {
         {"fr_left", 1, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
         {"fr_right", 2, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
         {"fr_top", 3, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
         {"fr_bottom", 4, OPT, FieldDescriptor::TYPE_FLOAT, "", nullptr},
     },
     {},
     {}},
    {"Zirk.ServerResponse.MatrixData",
     &Zirk::ServerResponse_MatrixData::descriptor,
     {
         {"rows", 1, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"cols", 2, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"values", 3, REP, FieldDescriptor::TYPE_FLOAT, "", nullptr},
     },
     {},
     {}},
    {"Zirk.ServerResponse.HeadsetHardwareInfo",
     &Zirk::ServerResponse_HeadsetHardwareInfo::descriptor,
     {
         {"serialNumber", 1, REQ, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"manufacturer", 2, REQ, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"modelName", 3, REQ, FieldDescriptor::TYPE_STRING, "", nullptr},
     },
     {},
     {}},
    {"Zirk.CompositorClientRequest",
     &Zirk::CompositorClientRequest::descriptor,
     {
         {"messageType", 1, REQ, FieldDescriptor::TYPE_ENUM, "Zirk.MessageType", nullptr},
         {"clientGUID", 2, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"clientInfo", 3, OPT, FieldDescriptor::TYPE_MESSAGE, "Zirk.CompositorClientRequest.ClientInfo", nullptr},
         {"processId", 4, OPT, FieldDescriptor::TYPE_INT64, "", nullptr},
         {"protocolVersion", 5, OPT, FieldDescriptor::TYPE_INT32, "", nullptr},
     },
     {"Zirk.CompositorClientRequest.ClientInfo"},
     {}},
    {"Zirk.CompositorClientRequest.ClientInfo",
     &Zirk::CompositorClientRequest_ClientInfo::descriptor,
     {
         {"protocolVersion", 1, REQ, FieldDescriptor::TYPE_INT32, "", nullptr},
         {"clientType", 2, REQ, FieldDescriptor::TYPE_ENUM, "Zirk.CompositorClientType", nullptr},
         {"clientApi", 3, OPT, FieldDescriptor::TYPE_ENUM, "Zirk.CompositorClientGraphicsAPI", nullptr},
         {"disableTimeWarp", 4, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
         {"disableBlending", 5, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
         {"disableFading", 6, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
         {"disableDistortion", 7, OPT, FieldDescriptor::TYPE_BOOL, "", "false"},
     },
     {},
     {}},
    {"Zirk.CompositorServiceReply",
     &Zirk::CompositorServiceReply::descriptor,
     {
         {"messageType", 1, OPT, FieldDescriptor::TYPE_ENUM, "Zirk.MessageType", nullptr},
         {"wasSuccessful", 2, OPT, FieldDescriptor::TYPE_BOOL, "", nullptr},
         {"responseString", 3, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
         {"responseDetail", 4, OPT, FieldDescriptor::TYPE_ENUM, "Zirk.CompositorServiceReply.DetailType", nullptr},
         {"sharedMemAddr", 5, OPT, FieldDescriptor::TYPE_STRING, "", nullptr},
     },
     {},
     {"Zirk.CompositorServiceReply.DetailType"}},
};

// Every enum type with all its values in declaration order; gaps in the numbers, such as 12 and 22
// in Operation, are part of the schema and must stay.
const std::vector<EnumRow> kEnums = {
    {"Zirk.ServiceCommand.Operation",
     &Zirk::ServiceCommand_Operation_descriptor,
     {
         {"REQUESTDATA", 0},
         {"STOPDATA", 1},
         {"KEEPALIVE", 2},
         {"RUNTIMEINFO", 3},
         {"STOPEYETRACKING", 4},
         {"RESUMEEYETRACKING", 5},
         {"TAREORIENTATION", 6},
         {"STARTCALIBRATION", 7},
         {"STOPCALIBRATION", 8},
         {"TICKCALIBRATOR", 9},
         {"GETPROJECTIONDATA", 10},
         {"GETEYETOHEADMATRIX", 11},
         {"MANUALDRIFTCORRECTION", 13},
         {"MANUALGYROCALIBRATION", 14},
         {"TAREPOSITION", 15},
         {"TIMINGEVENTS", 16},
         {"SETPROFILE", 17},
         {"GETREQESTEDCAPABILITIES", 18},
         {"STARTFULLCALIBRATION", 19},
         {"STOPFULLCALIBRATION", 20},
         {"QUERYFULLCALIBRATION", 21},
         {"STARTRECORDING", 23},
         {"STOPRECORDING", 24},
         {"ISRECORDING", 25},
         {"STARTPLAYBACK", 26},
         {"PAUSEPLAYBACK", 27},
         {"OFFPLAYBACK", 28},
         {"ISPLAYING", 29},
         {"GETHEADSETHARDWAREINFO", 30},
         {"GETEYEFRAMESYNCLOCATION", 31},
     }},
    {"Zirk.ServiceCommand.Eye", &Zirk::ServiceCommand_Eye_descriptor, {{"LEFT", 0}, {"RIGHT", 1}}},
    {"Zirk.ServiceCommand.TimingEvent", &Zirk::ServiceCommand_TimingEvent_descriptor, {{"CompositorVSync", 0}}},
    {"Zirk.CompositorServiceReply.DetailType",
     &Zirk::CompositorServiceReply_DetailType_descriptor,
     {
         {"NONE", 0},
         {"SERVICE_ALREADY_IN_USE", 1},
         {"CLIENT_NOT_CURRENT", 2},
         {"INVALID_API", 3},
         {"INVALID_CLIENT_INFO", 4},
         {"INVALID_GUID", 5},
         {"INVALID_PROCESS_ID", 6},
         {"DATA_CREATION_ERROR", 7},
         {"UNKNOWN_COMMAND", 15},
     }},
    {"Zirk.MessageType",
     &Zirk::MessageType_descriptor,
     {
         {"NEW_CLIENT", 0},
         {"HEARTBEAT", 1},
         {"START_CALIBRATION", 2},
         {"GET_ADAPTER_ID", 3},
         {"REQUEST_STATUS", 4},
         {"STOP_STATUS", 5},
     }},
    {"Zirk.CompositorClientType",
     &Zirk::CompositorClientType_descriptor,
     {
         {"INTERNAL_NO_DISPLAY", -65536},
         {"BASE", 0},
         {"OVERLAY", 65536},
         {"DIAGNOSTIC", 131072},
         {"INTERNAL_OVERLAY", 196608},
         {"INTERNAL_DIAGNOSTIC", 262144},
     }},
    {"Zirk.CompositorClientGraphicsAPI",
     &Zirk::CompositorClientGraphicsAPI_descriptor,
     {{"DIRECTX", 0}, {"OPENGL", 1}, {"VULKAN", 2}}},
};

// Reaches the file through a message declared in it, so the FileRow check also confirms that this
// message lives in the named file.
const FileDescriptor* serviceFile() {
    return Zirk::ServiceCommand::descriptor()->file();
}
const FileDescriptor* compositorFile() {
    return Zirk::CompositorClientRequest::descriptor()->file();
}

// Top-level declarations only; nested types are checked through kMessages and kEnums.
const std::vector<FileRow> kFiles = {
    {"ZirkRPC.proto", &serviceFile, {"Zirk.ServiceCommand", "Zirk.Version", "Zirk.ServerResponse"}, {}},
    {"ZirkRPCCompositor.proto",
     &compositorFile,
     {"Zirk.CompositorClientRequest", "Zirk.CompositorServiceReply"},
     {"Zirk.MessageType", "Zirk.CompositorClientType", "Zirk.CompositorClientGraphicsAPI"}},
};

// gtest prints test parameters through a PrintTo found by argument-dependent lookup; printing only
// the name keeps failure output short instead of dumping the row's bytes.
void PrintTo(const MessageRow& row, std::ostream* os) {
    *os << row.fullName;
}
void PrintTo(const EnumRow& row, std::ostream* os) {
    *os << row.fullName;
}
void PrintTo(const FileRow& row, std::ostream* os) {
    *os << row.name;
}

// gtest test names may contain only letters, digits and underscores, so dots are replaced:
// Zirk.ServiceCommand.Eye becomes Zirk_ServiceCommand_Eye.
template <typename Row>
std::string rowTestName(const testing::TestParamInfo<Row>& info) {
    std::string name = info.param.fullName;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

// Cuts the name at its first dot: ZirkRPC.proto gives ZirkRPC, and ZirkRPCCompositor.proto gives
// ZirkRPCCompositor.
std::string fileTestName(const testing::TestParamInfo<FileRow>& info) {
    std::string name = info.param.name;
    return name.substr(0, name.find('.'));
}

class FileSchema : public testing::TestWithParam<FileRow> {};

// Checks the file's name, package and proto2 syntax, that it imports nothing and declares no
// services, extensions or options, and then the order of its top-level messages and enums.
TEST_P(FileSchema, PackageAndTopLevelDeclarationsInOrder) {
    const FileRow& row = GetParam();
    const FileDescriptor* file = row.generated();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name(), row.name);
    // Looking the file up by name in the generated pool must return the very descriptor the
    // generated classes point to.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(row.name), file);
    EXPECT_EQ(file->package(), "Zirk");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);

    google::protobuf::FileDescriptorProto proto;
    // CopyTo turns the descriptor back into a FileDescriptorProto, whose size and has_ accessors
    // show what the schema declared.
    file->CopyTo(&proto);
    EXPECT_EQ(proto.dependency_size(), 0);
    EXPECT_EQ(proto.service_size(), 0);
    EXPECT_EQ(proto.extension_size(), 0);
    // Any file option present is printed on failure, so the unexpected setting shows in the
    // output.
    EXPECT_FALSE(proto.has_options()) << proto.options().ShortDebugString();

    // Asserting the count first stops the test before the loop could index past the expected
    // vector.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(row.messages.size()));
    for (int i = 0; i < file->message_type_count(); ++i) {
        EXPECT_EQ(file->message_type(i)->full_name(), row.messages[i]) << "message " << i;
    }
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(row.enums.size()));
    for (int i = 0; i < file->enum_type_count(); ++i) {
        EXPECT_EQ(file->enum_type(i)->full_name(), row.enums[i]) << "enum " << i;
    }
}

// Each kFiles row runs as one test, named by fileTestName.
INSTANTIATE_TEST_SUITE_P(Protocol, FileSchema, testing::ValuesIn(kFiles), fileTestName);

class MessageSchema : public testing::TestWithParam<MessageRow> {};

// Lookup by name in the generated pool must reach the same descriptor as the class in the row, so
// the name table and the classes cannot drift apart.
TEST_P(MessageSchema, FullNameReachesTheGeneratedClass) {
    const MessageRow& row = GetParam();
    const Descriptor* byName = DescriptorPool::generated_pool()->FindMessageTypeByName(row.fullName);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, row.generated());
}

TEST_P(MessageSchema, FieldsMatchInDeclarationOrder) {
    const MessageRow& row = GetParam();
    const Descriptor* message = row.generated();
    // The full descriptor dump is printed when the count differs, because the comparison loop
    // below never runs in that case.
    ASSERT_EQ(message->field_count(), static_cast<int>(row.fields.size())) << message->DebugString();
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    google::protobuf::DescriptorProto messageProto;
    message->CopyTo(&messageProto);
    EXPECT_FALSE(messageProto.has_options());

    // Fields are compared by position, so reordering declarations fails even when every name and
    // number still matches.
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldRow& want = row.fields[i];
        const FieldDescriptor* field = message->field(i);
        SCOPED_TRACE(std::string("declared field ") + std::to_string(i) + " " + want.name);
        EXPECT_EQ(field->name(), want.name);
        EXPECT_EQ(field->number(), want.number);
        EXPECT_EQ(field->label(), want.label);
        EXPECT_EQ(field->type(), want.type) << field->type_name();

        // Stays empty for scalars, matching the rows' ""; message and enum fields give the full
        // name of the type they refer to.
        std::string typeName;
        if (field->message_type() != nullptr) typeName = field->message_type()->full_name();
        if (field->enum_type() != nullptr) typeName = field->enum_type()->full_name();
        EXPECT_EQ(typeName, want.typeName);

        google::protobuf::FieldDescriptorProto fieldProto;
        field->CopyTo(&fieldProto);
        // has_default_value must be true exactly when the row gives a default, and then the stored
        // text must match it.
        EXPECT_EQ(field->has_default_value(), want.defaultValue != nullptr);
        if (want.defaultValue != nullptr) {
            EXPECT_EQ(fieldProto.default_value(), want.defaultValue);
        }
        // No [packed] or any other option: repeated floats go out one field per value.
        EXPECT_FALSE(fieldProto.has_options()) << fieldProto.options().ShortDebugString();
        EXPECT_FALSE(field->is_packed());
    }
}

TEST_P(MessageSchema, NestedTypesInOrder) {
    const MessageRow& row = GetParam();
    const Descriptor* message = row.generated();
    // Both counts are asserted before their loops, so the loops index only rows that exist.
    ASSERT_EQ(message->nested_type_count(), static_cast<int>(row.nestedMessages.size()));
    for (int i = 0; i < message->nested_type_count(); ++i) {
        EXPECT_EQ(message->nested_type(i)->full_name(), row.nestedMessages[i]) << "nested message " << i;
    }
    ASSERT_EQ(message->enum_type_count(), static_cast<int>(row.nestedEnums.size()));
    for (int i = 0; i < message->enum_type_count(); ++i) {
        EXPECT_EQ(message->enum_type(i)->full_name(), row.nestedEnums[i]) << "nested enum " << i;
    }
}

// Each kMessages row runs through all three MessageSchema tests, named by rowTestName.
INSTANTIATE_TEST_SUITE_P(Protocol, MessageSchema, testing::ValuesIn(kMessages), rowTestName<MessageRow>);

class EnumSchema : public testing::TestWithParam<EnumRow> {};

TEST_P(EnumSchema, ValuesMatchInDeclarationOrder) {
    const EnumRow& row = GetParam();
    // The enum is found by name and through its generated accessor; both must give the same
    // descriptor.
    const EnumDescriptor* byName = DescriptorPool::generated_pool()->FindEnumTypeByName(row.fullName);
    ASSERT_NE(byName, nullptr);
    const EnumDescriptor* generated = row.generated();
    EXPECT_EQ(byName, generated);

    google::protobuf::EnumDescriptorProto proto;
    generated->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    // None of these enums may declare reserved ranges.
    EXPECT_EQ(proto.reserved_range_size(), 0);

    // Values are compared by position, so names and numbers, negative ones included, must keep the
    // declared order.
    ASSERT_EQ(generated->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i < generated->value_count(); ++i) {
        EXPECT_EQ(generated->value(i)->name(), row.values[i].first) << "value " << i;
        EXPECT_EQ(generated->value(i)->number(), row.values[i].second) << "value " << i;
    }
}

// Each kEnums row runs as one test, named by rowTestName.
INSTANTIATE_TEST_SUITE_P(Protocol, EnumSchema, testing::ValuesIn(kEnums), rowTestName<EnumRow>);

}  // namespace
