/*
 * Describes the controller to the runtime as a child of platform::ViewController.
 */
#include "http/NRAutorotatingViewController.h"

platform::ClassInfo& NRAutorotatingViewController::staticClassInfo() {
  static platform::ClassInfo info("NRAutorotatingViewController", &platform::ViewController::staticClassInfo());
  return info;
}
