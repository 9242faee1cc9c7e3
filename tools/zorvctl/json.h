// A small JSON value for zorvctl's --json output: objects keep their keys in insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvctl {

class Json {
public:
    enum Kind { Null, Bool, Number, String, Array, Object };

    Json() = default;
    static Json null() { return Json(); }
    static Json boolean(bool value);
    static Json number(int64_t value);
    static Json string(std::string value);
    static Json array();
    static Json object();

    // Arrays: appends. Objects: adds a member (keys are not checked for repeats).
    Json& push(Json value);
    Json& set(const std::string& key, Json value);

    std::string text() const;

private:
    void write(std::string& out) const;

    Kind kind_ = Null;
    bool bool_ = false;
    int64_t number_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace zorvctl
