// The program's entry point: the menu lives in core/menu.cpp.
int zindo_main(int argc, char** argv);
int main(int argc, char** argv) { return zindo_main(argc, argv); }
