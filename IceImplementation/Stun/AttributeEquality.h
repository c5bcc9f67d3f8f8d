#pragma once

// Value comparison of two attributes by their own class's rule (private to this folder).

class Attribute;

bool AttributesEqual(const Attribute& a, const Attribute& b);
