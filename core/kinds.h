// The closed vocabularies of the configuration records: register table, data type, connection
// kind and access. Records hold them as enums, parsed once where a record comes in (a JSON
// body, a database row, a catalogue table) and named again where it goes out; everything in
// between compares values, not texts. Each zero value is the default an empty text stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class RegKind : uint8_t { Holding, Input, Coil, Discrete };
enum class DataKind : uint8_t { Uint16, Int16, Int32, Uint32, Float32, String };
// Tcp carries RTU frames over TCP (a serial-to-Ethernet converter); TcpNative is Modbus TCP.
enum class ConnKind : uint8_t { Tcp, TcpNative, Serial };
enum class AccessKind : uint8_t { R, RW };

// The names, case-sensitive: "holding", "uint16", "tcpnative", "rw" …
const char* Name(RegKind k);
const char* Name(DataKind k);
const char* Name(ConnKind k);
const char* Name(AccessKind k);

// A name back to its value; the empty text is the zero value. Any other text is unknown.
std::optional<RegKind> ParseRegKind(std::string_view name);
std::optional<DataKind> ParseDataKind(std::string_view name);
std::optional<AccessKind> ParseAccessKind(std::string_view name);
// Every text but "serial" and "tcpnative" is Tcp: the connection kind has always been forced
// into its vocabulary (a misspelled "Serial" is a TCP gateway), so no name is unknown.
ConnKind ParseConnKind(std::string_view name);

// The same for the record readers, which walk fields of every kind: false for an unknown name,
// out unchanged then.
bool Parse(std::string_view name, RegKind& out);
bool Parse(std::string_view name, DataKind& out);
bool Parse(std::string_view name, ConnKind& out);
bool Parse(std::string_view name, AccessKind& out);

// Every name of the vocabulary in its order (GET /api/meta), and the same as one text for error
// messages ("holding, input, coil, discrete").
std::vector<std::string> Names(RegKind);
std::vector<std::string> Names(DataKind);
std::vector<std::string> Names(AccessKind);
std::string NameList(RegKind);
std::string NameList(DataKind);
std::string NameList(AccessKind);
std::string NameList(ConnKind);

}  // namespace velmora
