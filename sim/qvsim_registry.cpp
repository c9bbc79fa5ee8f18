// The registry of qvsim's simulators: every vendor's rows, in one list. A
// new family adds its row to its vendor's glue (sim/<vendor>/qvsim_<vendor>.cpp);
// a new vendor adds its glue and one line here.
#include "sim/core/qvsim_registry.h"

#include <initializer_list>

namespace qvsim_tool {

// The rows of each vendor folder's glue.
std::vector<Simulator> suunto_simulators();
std::vector<Simulator> reefnet_simulators();
std::vector<Simulator> uwatec_simulators();
std::vector<Simulator> shearwater_simulators();
std::vector<Simulator> hw_simulators();
std::vector<Simulator> oceanic_simulators();
std::vector<Simulator> cressi_simulators();
std::vector<Simulator> seac_simulators();
std::vector<Simulator> zeagle_simulators();
std::vector<Simulator> diverite_simulators();
std::vector<Simulator> citizen_simulators();
std::vector<Simulator> cochran_simulators();
std::vector<Simulator> divesystem_simulators();
std::vector<Simulator> mclean_simulators();
std::vector<Simulator> oceans_simulators();
std::vector<Simulator> deepsix_simulators();
std::vector<Simulator> deepblu_simulators();
std::vector<Simulator> liquivision_simulators();
std::vector<Simulator> sporasub_simulators();
std::vector<Simulator> divesoft_simulators();
std::vector<Simulator> tecdiving_simulators();
std::vector<Simulator> mares_simulators();
std::vector<Simulator> halcyon_simulators();

const std::vector<Simulator> &simulators()
{
    static const std::vector<Simulator> rows = [] {
        std::vector<Simulator> all;
        for (auto vendor : {
                 suunto_simulators,
                 reefnet_simulators,
                 uwatec_simulators,
                 shearwater_simulators,
                 hw_simulators,
                 oceanic_simulators,
                 cressi_simulators,
                 seac_simulators,
                 zeagle_simulators,
                 diverite_simulators,
                 citizen_simulators,
                 cochran_simulators,
                 divesystem_simulators,
                 mclean_simulators,
                 oceans_simulators,
                 deepsix_simulators,
                 deepblu_simulators,
                 liquivision_simulators,
                 sporasub_simulators,
                 divesoft_simulators,
                 tecdiving_simulators,
                 mares_simulators,
                 halcyon_simulators,
             }) {
            const std::vector<Simulator> theirs = vendor();
            all.insert(all.end(), theirs.begin(), theirs.end());
        }
        return all;
    }();
    return rows;
}

} // namespace qvsim_tool
