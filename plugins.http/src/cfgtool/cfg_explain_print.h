// The two forms of an explanation: lines for people, JSON (stable keys)
// for scripts.
#pragma once

#include <cstdio>

#include "cfg_explanation.h"

void printExplanationText(const Explanation& explanation, FILE* out);
void printExplanationJson(const Explanation& explanation, FILE* out);
