// The two percent-encodings of the request signer.
#pragma once

#include <string>

// Every byte except ASCII letters, digits, ".", "_" and "-" as %XX (upper-case hex): the
// request body and the string to sign.
std::string UrlEncode(const std::string& bytes);
// The parameter values inside the signed text: the value's 16-bit units, with ASCII letters,
// digits, "!", "*", "(" and ")" kept and every other unit as one escape per byte of its own
// UTF-8 form.
std::string UrlEncodeSignValue(const std::string& utf8);
