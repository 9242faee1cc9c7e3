#include "json.h"

#include <cstdio>

namespace zorvctl {

Json Json::boolean(bool value) {
    Json json;
    json.kind_ = Bool;
    json.bool_ = value;
    return json;
}

Json Json::number(int64_t value) {
    Json json;
    json.kind_ = Number;
    json.number_ = value;
    return json;
}

Json Json::string(std::string value) {
    Json json;
    json.kind_ = String;
    json.string_ = std::move(value);
    return json;
}

Json Json::array() {
    Json json;
    json.kind_ = Array;
    return json;
}

Json Json::object() {
    Json json;
    json.kind_ = Object;
    return json;
}

Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return *this;
}

Json& Json::set(const std::string& key, Json value) {
    members_.emplace_back(key, std::move(value));
    return *this;
}

std::string Json::text() const {
    std::string out;
    write(out);
    return out;
}

namespace {

// Registry text may hold any byte: control characters are escaped, bytes above 0x7f that do
// not form UTF-8 are written as U+FFFD so the output stays valid JSON.
void writeString(std::string& out, const std::string& text) {
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += char(c);
        } else {
            size_t extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 0;
            bool valid = extra > 0;
            for (size_t k = 1; valid && k <= extra; ++k)
                valid = i + k < text.size() && (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
            if (valid) {
                out.append(text, i, extra + 1);
                i += extra;
            } else {
                out += "\xef\xbf\xbd";
            }
        }
    }
    out += '"';
}

}  // namespace

void Json::write(std::string& out) const {
    switch (kind_) {
        case Null: out += "null"; break;
        case Bool: out += bool_ ? "true" : "false"; break;
        case Number: out += std::to_string(number_); break;
        case String: writeString(out, string_); break;
        case Array:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                items_[i].write(out);
            }
            out += ']';
            break;
        case Object:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i) out += ',';
                writeString(out, members_[i].first);
                out += ':';
                members_[i].second.write(out);
            }
            out += '}';
            break;
    }
}

}  // namespace zorvctl
