// The simulation's settings, read from the environment when the library is loaded:
//   KOLVANE_SIM_DEVICES  serial numbers of the attached devices (decimal, comma separated)
//   KOLVANE_SIM_STATE    directory of the calibration-memory files
//   KOLVANE_SIM_TRACE    file that receives one JSON line per entry-point call
//   KOLVANE_SIM_FAIL     fault rules (see faults.h)
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kolvane {

struct SimConfig {
  std::vector<uint32_t> serials;  // attached devices, in list order
  std::string state_dir;          // empty when no directory could be determined
  std::string trace_path;         // empty: no trace
  std::string fault_rules;        // the rules' text, parsed by FaultRules
};

// Reads the four variables. Never fails: what cannot be used is skipped, and each skipped item
// is described by one line appended to `warnings`.
//
// Devices: unset gives the one device kDefaultSerial; an empty or blank value gives none.
// Entries are trimmed of blanks and tabs; empty entries are skipped silently; an entry that is not
// all decimal digits, is above 4294967295, repeats an earlier serial or comes after the 128th
// device is skipped with a warning.
// State directory: KOLVANE_SIM_STATE when not empty; else $XDG_STATE_HOME/tessel-kolvane when
// that variable holds an absolute path; else $HOME/.local/state/tessel-kolvane; else none.
SimConfig read_sim_config(std::vector<std::string>& warnings);

}  // namespace kolvane
