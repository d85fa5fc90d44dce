/*
 * Unit tests for the decode functions, which turn object and parameter attribute bits, states and
 * parameter types into text. Attribute decoders return malloc'd lists ending with a comma, which
 * take copies and frees; state and type decoders return fixed strings that are compared directly.
 * The last test builds a real data model to check that the handle-based functions read the
 * object's or parameter's own values.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "decode.h"

namespace {

// A NULL result becomes "<null>", so a decoder that fails to allocate shows up as a mismatch
// instead of a crash.
std::string take(char* text)
{
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

TEST(Decode, ObjectAttributesInTableOrder)
{
    EXPECT_EQ(take(decode_attribute_bits(0)), "");
    EXPECT_EQ(take(decode_attribute_bits(0x1)), "read_only,");
    /* remote is listed before instance whatever the bit values. */
    EXPECT_EQ(take(decode_attribute_bits(0x900)), "remote,instance,");
    // All bits set still yields only the table's names, in table order.
    EXPECT_EQ(take(decode_attribute_bits(0xFFFFFFFF)),
              "read_only,template,accept_parameters,remote,instance,executing_func,subtree_changed,");
    // Bits with no name in the table produce no text, not even a separator.
    EXPECT_EQ(take(decode_attribute_bits(0x8 | 0x10 | 0x1000)), "");
}

TEST(Decode, ParameterAttributes)
{
    EXPECT_EQ(take(decode_parameter_attribute_bits(0)), "");
    // 0x1B has four bits set and yields four names, while 0x4 alone yields nothing.
    EXPECT_EQ(take(decode_parameter_attribute_bits(0x1B)), "read_only,persistent,template_only,volatile,");
    EXPECT_EQ(take(decode_parameter_attribute_bits(0x4)), "");
}

TEST(Decode, States)
{
    const char* names[] = {"invalid", "created", "ready", "modified", "validated", "deleted"};
    for (uint32_t s = 0; s < 6; ++s) {
        EXPECT_STREQ(decode_state_value(s), names[s]);
        EXPECT_STREQ(decode_parameter_state_value(s), names[s]);
    }
    // Out-of-range values differ between the two decoders: object states give "unknown state" and
    // parameter states give "invalid state".
    EXPECT_STREQ(decode_state_value(6), "unknown state");
    EXPECT_STREQ(decode_parameter_state_value(6), "invalid state");
    EXPECT_STREQ(decode_parameter_state_value(0xFFFFFFFF), "invalid state");
}

TEST(Decode, ParameterTypesAreElevenCharacters)
{
    const char* labels[] = {"--> unknown", "---> string", "-----> int8", "----> int16", "----> int32",
                            "----> int64", "----> uint8", "---> uint16", "---> uint32", "---> uint64",
                            "-----> bool", "-> datetime", "> reference"};
    for (uint32_t t = 0; t < 13; ++t) {
        EXPECT_STREQ(decode_parameter_type_value(t), labels[t]);
        // Every type label is padded with dashes to exactly 11 characters, so parameter names line
        // up in the decorated listing.
        EXPECT_EQ(strlen(labels[t]), 11u);
    }
    EXPECT_STREQ(decode_parameter_type_value(13), "invalid");
    EXPECT_STREQ(decode_parameter_type_value(100), "invalid");
}

TEST(Decode, HandlesGiveTheirOwnValues)
{
    datamodel_t* dm = datamodel_create();
    object_t* obj = object_addObject(datamodel_root(dm), "T", object_attr_template | object_attr_read_only);
    parameter_t* p = object_addParameter(obj, "P", parameter_type_uint16, parameter_attr_persistent);
    object_setState(obj, object_state_modified);
    // This parameter state lies outside the names decode_parameter_state_value knows, so "invalid
    // state" is expected.
    parameter_setState(p, parameter_state_validate_created);
    EXPECT_EQ(take(decode_attributes(obj)), "read_only,template,");
    EXPECT_EQ(take(decode_parameter_attributes(p)), "persistent,");
    EXPECT_STREQ(decode_state(obj), "modified");
    EXPECT_STREQ(decode_parameter_type(p), "---> uint16");
    EXPECT_STREQ(decode_parameter_state(p), "invalid state");
    datamodel_destroy(dm);
}

} // namespace
