// The commands that do not touch keys: message digests of files, armor
// wrapping and unwrapping, random bytes, primes, the configuration report.
#pragma once

namespace ovk {

struct md_handle;

// Digests of one file (nullptr: standard input); algo 0 is the whole set.
void print_file_digests(const char* name, int algo);
// One digest line; a negative algo in the human form prints no label.
void print_digest_human(md_handle* md, int algo, const char* name);
void print_digest_colon_line(md_handle* md, int algo, const char* name);

[[nodiscard]] int enarmor_file(const char* name);
[[nodiscard]] int dearmor_file(const char* name);

// The command bodies main calls with the arguments left after the options.
// Each checks its own arguments (usage errors through wrong_args) and logs
// its failures; the run's exit code follows from the error count.
void run_print_md(int argc, char** argv, bool whole_set);  // --print-md, --print-mds
void run_enarmor(int argc, char** argv);
void run_dearmor(int argc, char** argv);
void run_gen_random(int argc, char** argv);
void run_gen_prime(int argc, char** argv);
void run_list_config(int argc, char** argv);
// --ovkconf-list: `config_read` is the first configuration file read, or
// nullptr; `default_name` the name chosen when none was read. Ends the run.
[[noreturn]] void run_ovkconf_list(const char* config_read, const char* default_name);

}  // namespace ovk
