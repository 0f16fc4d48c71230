// ysportal: the outdoor guide on the desktop, or headless on a tour (see
// app/desktop/Ysportal.h for its options).

#include "app/desktop/Ysportal.h"

int main(int argc, char** argv) { return ysportalMain(argc, argv); }
