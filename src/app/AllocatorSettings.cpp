// The allocator's settings, read by jemalloc when the process starts. Loading a
// big project allocates a hundred megabytes of small objects in one go; with
// 4 KB pages each fresh page costs a fault, which on a virtual machine is a
// large part of the load. Transparent huge pages for the heap (and for
// jemalloc's own metadata once it grows) take most of those faults away.
// Linked only into the executable built without sanitizers, which bring their
// own allocator.
extern "C"
{
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "thp:always,metadata_thp:auto";
}
