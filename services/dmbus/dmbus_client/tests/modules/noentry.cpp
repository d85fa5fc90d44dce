/* A shared object without either entry point. */
extern "C" {
__attribute__((visibility("default"))) int noentry_marker = 1;
}
