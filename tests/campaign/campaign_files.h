// Firmware files for the fault campaign, drawn from the edges of the memory
// map: a sample firmware from kv3genfw, cut into records of other lengths and
// types, with page marks on any page, CR LF line ends, records placed at and
// near every edge the loader must treat exactly (sector, block, data page, the
// monitor's 4 KB, the ends of the program flash and of the data pages), and
// files the loader must refuse (among them the real-world samples).
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kv3test {

// One line of a drawn file: a record (type '0'-'9') or a directive/other line.
struct FileLine {
    char type = '2';            // record type; 0 for a line given as text
    uint32_t address = 0;       // as written in the record
    std::vector<uint8_t> data;  // data bytes
    bool bad_sum = false;       // checksum off by one
    bool edge = false;          // placed at an edge (kept whole by the cutting)
    std::string text;           // the line itself when type is 0
};

// What the loader must do with a file.
enum class FileVerdict { Take, Refuse, Either };

struct FileShape {
    std::vector<FileLine> lines;  // in file order
    bool crlf = false;
    std::string sample;  // a real-world file used as it stands instead
    FileVerdict verdict = FileVerdict::Take;
    std::string why;        // why it must be refused (or may be)
    std::string what;       // one line about what was drawn
};

// A file drawn for rng. base is a kv3genfw firmware whose stand-in reset
// vector and marker the drawn file keeps (so that a unit reset into it plays
// its firmware). samples_dir may be empty or missing: the samples are then
// left out of the draw (said once on standard output).
FileShape draw_file(std::mt19937& rng, const std::string& base, const std::string& samples_dir);

// A file as it stands, as lines (records decoded, other lines as text);
// its verdict is judged.
FileShape read_file_shape(const std::string& path);

// Writes shape to path; false when it cannot.
bool write_file(const FileShape& shape, const std::string& path);

// Where the loader must judge a file: what its records place and mark,
// against the memory map. Sets verdict and why.
void judge_file(FileShape& shape);

// Pages marked 'P' and 'M' by the file's directive lines (later marks
// replace earlier ones), as bit masks of pages 0-30.
void file_marks(const FileShape& shape, uint32_t& keep, uint32_t& keep_if_match);

// The file's data-format string ('Q' line), empty when it has none.
std::string file_format(const FileShape& shape);

// The edges of the memory map the files are drawn at, with their names: one
// table, built from protocol/memory_map.h.
struct EdgeSet {
    const char* name;
    std::vector<uint32_t> at;
};
const std::vector<EdgeSet>& memory_map_edges();

}  // namespace kv3test
