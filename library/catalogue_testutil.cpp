/*
 * Turns readable test tables into Parameter values, and turns a Parameter into one line naming
 * every field, so tests can compare whole rows. ParseRows splits the text into lines, skips blank
 * ones and cuts each line into ten columns. It sets fixed defaults and then hands the last column
 * to applyOther, which takes the options off first because their texts hold spaces, then reads the
 * remaining space-separated words. Canon writes every field in one fixed order, and
 * ExpectSameParams compares two lists position by position through that line.
 */
#include "library/catalogue_testutil.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/json.h"

namespace velmora::library::testing {

namespace {

// Always returns at least one piece: empty text gives one empty string, and "a||b" gives "a", ""
// and "b". This is how an empty scale column still counts toward the ten columns.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Any name other than the five fixed lists is read as value:text pairs split on ';'. For example
// "0:Auto;2:Manual" gives the values 0 and 2 with those texts.
std::vector<EnumOpt> namedOptions(const std::string& name) {
  auto two = [](const char* zero, const char* one) { return std::vector<EnumOpt>{{0, zero}, {1, one}}; };
  if (name == "onoff") return two("Выключено", "Включено");
  if (name == "noyes") return two("Нет", "Да");
  if (name == "nopresent") return two("Нет", "Есть");
  if (name == "openclosed") return two("Разомкнут", "Замкнут");
  if (name == "disen") return two("Отключено", "Включено");
  std::vector<EnumOpt> out;
  for (const std::string& pair : split(name, ';')) {
    size_t colon = pair.find(':');
    out.push_back(EnumOpt{std::stod(pair.substr(0, colon)), pair.substr(colon + 1)});
  }
  return out;
}

void applyOther(Parameter& p, const std::string& other) {
  std::string rest = other;
  // Everything from "opts=" to the end is the option spec. Cutting it off before the word loop
  // keeps its spaced texts from being read as separate words.
  if (size_t at = rest.find("opts="); at != std::string::npos) {
    p.Enum = namedOptions(rest.substr(at + 5));
    rest.resize(at);
  }
  std::istringstream words(rest);
  std::string w;
  while (words >> w) {
    auto value = [&w] { return w.substr(w.find('=') + 1); };
    if (w == "off") {
      p.Enabled = false;
    } else if (w == "once") {
      p.ReadOnce = true;
    } else if (w == "little") {
      p.WordOrder = "little";
    } else if (w.starts_with("q=")) {
      p.Quantity = std::stoi(value());
    } else if (w.starts_with("range=")) {
      // For "16..30/0.5", ".." is at 2 and "/" at 6. That gives VMin from "16", VMax from the 2
      // characters starting at 4 ("30"), and VStep from "0.5".
      std::string r = value();
      size_t dots = r.find(".."), slash = r.find('/');
      p.VMin = std::stod(r.substr(0, dots));
      p.VMax = std::stod(r.substr(dots + 2, slash - dots - 2));
      p.VStep = std::stod(r.substr(slash + 1));
    } else if (w.starts_with("mask=")) {
      // Read as hex with base 16, which also accepts a 0x prefix, then narrowed to 16 bits.
      p.BitMask = static_cast<uint16_t>(std::stoul(value(), nullptr, 16));
    } else if (w.starts_with("shift=")) {
      p.BitShift = std::stoi(value());
    } else if (w.starts_with("inv=")) {
      p.HasInvalidValue = true;
      p.InvalidValue = static_cast<uint16_t>(std::stoul(value(), nullptr, 16));
    } else if (w.starts_with("won=")) {
      p.WriteOn = static_cast<uint16_t>(std::stoul(value(), nullptr, 16));
    } else if (w.starts_with("woff=")) {
      p.WriteOff = static_cast<uint16_t>(std::stoul(value(), nullptr, 16));
    } else {
      // An unknown word fails the test, but parsing goes on with the next word.
      ADD_FAILURE() << "unknown word in test table: " << w;
    }
  }
}

}  // namespace

std::vector<Parameter> ParseRows(std::string_view text) {
  std::vector<Parameter> out;
  for (std::string line : split(text, '\n')) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Leading spaces and tabs are stripped so tables can be indented inside raw strings. A row
    // without exactly ten columns fails the test and is skipped.
    std::vector<std::string> col = split(line.substr(line.find_first_not_of(" \t")), '|');
    if (col.size() != 10) {
      ADD_FAILURE() << "test table row needs 10 columns: " << line;
      continue;
    }
    Parameter p;
    p.PKey = col[0];
    p.Name = col[1];
    p.RegType = ParseRegKind(col[2]).value();
    p.Address = std::stoi(col[3]);
    p.DataType = ParseDataKind(col[4]).value();
    p.Scale = col[5].empty() ? 1 : std::stod(col[5]);
    p.Unit = col[6];
    p.Access = ParseAccessKind(col[7]).value();
    p.Widget = col[8];
    // These defaults are set before applyOther, so words such as q=, little and off can override
    // them.
    p.Quantity = 1;
    p.WordOrder = "big";
    p.ByteOrder = "big";
    p.Enabled = true;
    applyOther(p, col[9]);
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
// Doubles go through the JSON writer rather than the stream, whose default output keeps only six
// significant digits.
std::string real(double v) { return core::JsonWriter().Real(v).str(); }
}  // namespace

std::string Canon(const Parameter& p) {
  std::string enumText;
  // An absent option list prints "null" while an empty one prints nothing, so the two are told
  // apart.
  if (p.Enum) {
    for (const EnumOpt& o : *p.Enum) enumText += real(o.V) + ":" + o.T + ";";
  } else {
    enumText = "null";
  }
  std::ostringstream s;
  s << p.ID << "|" << p.DeviceID << "|" << p.PKey << "|" << p.Name << "|" << Name(p.RegType) << "|" << p.Address
    << "|q=" << p.Quantity << "|" << Name(p.DataType) << "|" << p.WordOrder << "|" << p.ByteOrder
    << "|mask=" << p.BitMask << "|shift=" << p.BitShift << "|inv=" << p.HasInvalidValue << "/" << p.InvalidValue
    << "|scale=" << real(p.Scale) << "|offset=" << real(p.Offset) << "|" << p.Unit
    << "|w=" << p.WriteOn << "/" << p.WriteOff << "|" << Name(p.Access) << "|" << p.Widget << "|" << enumText
    << "|range=" << real(p.VMin) << ".." << real(p.VMax) << "/" << real(p.VStep)
    << "|poll=" << p.PollSeconds << "|once=" << p.ReadOnce << "|" << p.MqttTopic << "|" << p.CommandTopic << "|"
    << p.MqttBoolStyle << "|retain=" << (p.MqttRetain ? (*p.MqttRetain ? "true" : "false") : "null")
    << "|enabled=" << p.Enabled;
  return s.str();
}

void ExpectSameParams(const std::vector<Parameter>& want, const std::vector<Parameter>& got, const std::string& label) {
  EXPECT_EQ(want.size(), got.size()) << label;
  // Rows are compared by position, so order matters. Rows past the end of the shorter list show up
  // only in the size check above.
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    // Streamed rather than compared with EXPECT_EQ so that Cyrillic names print readably.
    std::string w = Canon(want[i]), g = Canon(got[i]);
    EXPECT_TRUE(w == g) << label << " row " << i << "\n want: " << w << "\n  got: " << g;
  }
}

}  // namespace velmora::library::testing
