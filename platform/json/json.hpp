#pragma once
// The JSON layer in one include: record field lists (types.hpp), writing
// (encode.hpp), reading (decode.hpp) and string quoting (escape.hpp).
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/escape.hpp"
#include "platform/json/types.hpp"
