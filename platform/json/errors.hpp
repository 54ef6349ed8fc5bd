#pragma once
// What reading JSON can fail with. Every failure of a kind below carries a
// DecodeDetail; value-level failures (a bad time, bad base64) are plain errors.
#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace platform::json {

extern const ErrorKind ErrSyntax;         // malformed JSON; detail offset
extern const ErrorKind ErrUnexpectedEnd;  // the input ended inside the value
extern const ErrorKind ErrEmpty;          // nothing but white space
extern const ErrorKind ErrType;           // a value of the wrong JSON type; detail field, offset
extern const ErrorKind ErrUnknownField;   // a key no field has; detail key

struct DecodeDetail : ErrorDetail {
    // ErrSyntax: bytes read including the offending one. ErrType: just past
    // the offending scalar, or just past the opening bracket of a container.
    int64_t offset = 0;
    std::string field;  // ErrType: dotted path of record fields, empty outside records
    std::string key;    // ErrUnknownField: the key in double quotes, e.g. "\"titel\""
};

}  // namespace platform::json
