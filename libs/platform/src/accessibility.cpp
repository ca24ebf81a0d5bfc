#include "qv_platform/accessibility.hpp"

#include <utility>

namespace qv_platform::ax {

AxValue AxValue::string(std::string text) {
  AxValue v;
  v.kind = Kind::kString;
  v.text = std::move(text);
  return v;
}

AxValue AxValue::of_element(AxElementRef element) {
  AxValue v;
  v.kind = Kind::kElement;
  v.element = std::move(element);
  return v;
}

AxValue AxValue::point(double x, double y) {
  AxValue v;
  v.kind = Kind::kPoint;
  v.x = x;
  v.y = y;
  return v;
}

AxValue AxValue::size(double width, double height) {
  AxValue v;
  v.kind = Kind::kSize;
  v.width = width;
  v.height = height;
  return v;
}

AxValue AxValue::of_number(double number) {
  AxValue v;
  v.kind = Kind::kNumber;
  v.number = number;
  return v;
}

AxValue AxValue::of_boolean(bool value) {
  AxValue v;
  v.kind = Kind::kBoolean;
  v.boolean = value;
  return v;
}

AxValue AxValue::array(std::vector<AxValue> items) {
  AxValue v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}

AxValue AxValue::other() { return AxValue{}; }

}  // namespace qv_platform::ax
