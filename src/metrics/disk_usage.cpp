// PLACEHOLDER until the disk usage collector lands.
namespace spacetally::metrics {}
