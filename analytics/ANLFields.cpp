#include "analytics/ANLFields.h"

std::string ANLFields::contentGroupForIndex(uint64_t index) { return "&cg" + std::to_string(index); }

std::string ANLFields::customDimensionForIndex(uint64_t index) { return "&cd" + std::to_string(index); }

std::string ANLFields::customMetricForIndex(uint64_t index) { return "&cm" + std::to_string(index); }
