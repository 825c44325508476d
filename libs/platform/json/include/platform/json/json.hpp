#pragma once
// The JSON layer: values, reading, writing and the record codec.
#include <platform/json/buffered.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/error.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>
