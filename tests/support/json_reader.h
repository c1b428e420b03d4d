// A small JSON reader for the command's tests, so that its --json output is checked
// as JSON and not as text.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace kanvel::test {

// One struct serves for every JSON type: kind says which of the other members holds the value, and
// the rest keep their defaults. A default Json is Missing, which differs from Null, the value of a
// literal null in the text.
struct Json {
    enum Kind { Missing, Null, Bool, Number, String, Array, Object } kind = Missing;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    // Never inserts and never fails: an absent key, or a value that is no object and so has no
    // fields, yields the Missing value. Chained lookups therefore read as "", 0 or false; a test
    // that must tell false from absent checks kind.
    const Json& operator[](const std::string& key) const {
        static const Json missing;
        auto it = fields.find(key);
        return it == fields.end() ? missing : it->second;
    }
};

class JsonReader {
public:
    // Keeps a reference, so the text must outlive the reader. Position and ok_ are not reset, so
    // one reader serves for one Read.
    explicit JsonReader(const std::string& text) : t_(text) {}
    bool Read(Json& out) {
        out = Value();
        Space();
        // After one value only white space may follow: "{} x" stops at the x and fails.
        return ok_ && i_ == t_.size();
    }

private:
    void Space() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
            ++i_;
    }
    // Skips white space first and consumes c only on a match, so callers can probe for an optional
    // token.
    bool Eat(char c) {
        Space();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::string Str() {
        std::string s;
        if (!Eat('"')) {
            ok_ = false;
            return s;
        }
        while (i_ < t_.size() && t_[i_] != '"') {
            const char c = t_[i_++];
            if (static_cast<unsigned char>(c) < 0x20) ok_ = false;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            if (e == 'u' && i_ + 4 <= t_.size()) {
                s += static_cast<char>(std::stoi(t_.substr(i_, 4), nullptr, 16));
                i_ += 4;
            } else if (e == '"' || e == '\\' || e == '/') {
                s += e;
            } else {
                // Other escapes, \n among them, make the read fail.
                ok_ = false;
            }
        }
        if (!Eat('"')) ok_ = false;
        return s;
    }
    Json Value() {
        Json v;
        Space();
        if (i_ >= t_.size()) {
            ok_ = false;
            return v;
        }
        const char c = t_[i_];
        if (c == '{') {
            v.kind = Json::Object;
            ++i_;
            // The loop below needs at least one member, so the empty object returns here.
            if (Eat('}')) return v;
            do {
                std::string key = Str();
                if (!Eat(':')) ok_ = false;
                v.fields[key] = Value();
            } while (ok_ && Eat(','));
            if (!Eat('}')) ok_ = false;
        } else if (c == '[') {
            v.kind = Json::Array;
            ++i_;
            if (Eat(']')) return v;
            do v.items.push_back(Value());
            while (ok_ && Eat(','));
            if (!Eat(']')) ok_ = false;
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = Str();
        } else if (t_.compare(i_, 4, "true") == 0 || t_.compare(i_, 5, "false") == 0) {
            v.kind = Json::Bool;
            v.boolean = t_[i_] == 't';
            i_ += v.boolean ? 4 : 5;
        } else if (t_.compare(i_, 4, "null") == 0) {
            v.kind = Json::Null;
            i_ += 4;
        } else {
            size_t used = 0;
            try {
                // stod stops at the first character that is no part of the number: "512}" gives
                // used = 3. When it throws, used stays 0 and the read fails.
                v.number = std::stod(t_.substr(i_), &used);
            } catch (...) {
                ok_ = false;
            }
            v.kind = Json::Number;
            i_ += used;
            if (used == 0) ok_ = false;
        }
        return v;
    }

    const std::string& t_;
    size_t i_ = 0;
    bool ok_ = true;
};

}  // namespace kanvel::test
