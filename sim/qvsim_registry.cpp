// The registry of qvsim's simulators: every vendor's rows, in one list. A
// new family adds its row to its vendor's glue (sim/<vendor>/qvsim_<vendor>.cpp);
// a new vendor adds its glue and one line here.
#include "sim/core/qvsim_registry.h"

#include <algorithm>

namespace qvsim_tool {

// The rows and the help of each vendor folder's glue.
std::vector<Simulator> suunto_simulators();
std::vector<HelpParagraph> suunto_help();
std::vector<Simulator> reefnet_simulators();
std::vector<HelpParagraph> reefnet_help();
std::vector<Simulator> uwatec_simulators();
std::vector<HelpParagraph> uwatec_help();
std::vector<Simulator> shearwater_simulators();
std::vector<HelpParagraph> shearwater_help();
std::vector<Simulator> hw_simulators();
std::vector<HelpParagraph> hw_help();
std::vector<Simulator> oceanic_simulators();
std::vector<HelpParagraph> oceanic_help();
std::vector<Simulator> cressi_simulators();
std::vector<HelpParagraph> cressi_help();
std::vector<Simulator> seac_simulators();
std::vector<HelpParagraph> seac_help();
std::vector<Simulator> zeagle_simulators();
std::vector<HelpParagraph> zeagle_help();
std::vector<Simulator> diverite_simulators();
std::vector<HelpParagraph> diverite_help();
std::vector<Simulator> citizen_simulators();
std::vector<HelpParagraph> citizen_help();
std::vector<Simulator> cochran_simulators();
std::vector<HelpParagraph> cochran_help();
std::vector<Simulator> divesystem_simulators();
std::vector<HelpParagraph> divesystem_help();
std::vector<Simulator> mclean_simulators();
std::vector<HelpParagraph> mclean_help();
std::vector<Simulator> oceans_simulators();
std::vector<HelpParagraph> oceans_help();
std::vector<Simulator> deepsix_simulators();
std::vector<HelpParagraph> deepsix_help();
std::vector<Simulator> deepblu_simulators();
std::vector<HelpParagraph> deepblu_help();
std::vector<Simulator> liquivision_simulators();
std::vector<HelpParagraph> liquivision_help();
std::vector<Simulator> sporasub_simulators();
std::vector<HelpParagraph> sporasub_help();
std::vector<Simulator> divesoft_simulators();
std::vector<HelpParagraph> divesoft_help();
std::vector<Simulator> tecdiving_simulators();
std::vector<HelpParagraph> tecdiving_help();
std::vector<Simulator> mares_simulators();
std::vector<HelpParagraph> mares_help();
std::vector<Simulator> halcyon_simulators();
std::vector<HelpParagraph> halcyon_help();

// One line per vendor folder.
struct Vendor {
    // Called once per vendor, by simulators() on its first call.
    std::vector<Simulator> (*rows)();
    // Called once per vendor, by help_paragraphs() on its first call.
    std::vector<HelpParagraph> (*help)();
};
// The order of this table is the order of simulators(): each vendor's rows are appended in turn,
// so a vendor listed earlier comes first. For help it only breaks ties between paragraphs with the
// same place.
const Vendor vendors[] = {
    {suunto_simulators, suunto_help},
    {reefnet_simulators, reefnet_help},
    {uwatec_simulators, uwatec_help},
    {shearwater_simulators, shearwater_help},
    {hw_simulators, hw_help},
    {oceanic_simulators, oceanic_help},
    {cressi_simulators, cressi_help},
    {seac_simulators, seac_help},
    {zeagle_simulators, zeagle_help},
    {diverite_simulators, diverite_help},
    {citizen_simulators, citizen_help},
    {cochran_simulators, cochran_help},
    {divesystem_simulators, divesystem_help},
    {mclean_simulators, mclean_help},
    {oceans_simulators, oceans_help},
    {deepsix_simulators, deepsix_help},
    {deepblu_simulators, deepblu_help},
    {liquivision_simulators, liquivision_help},
    {sporasub_simulators, sporasub_help},
    {divesoft_simulators, divesoft_help},
    {tecdiving_simulators, tecdiving_help},
    {mares_simulators, mares_help},
    {halcyon_simulators, halcyon_help},
};

// The list is built on the first call by a lambda that initialises a function-local static. C++
// runs that initialisation once, even with concurrent callers. Every later call returns the same
// vector, so the reference stays valid for the rest of the program.
const std::vector<Simulator> &simulators()
{
    static const std::vector<Simulator> rows = [] {
        std::vector<Simulator> all;
        for (const Vendor &vendor : vendors) {
            // Each rows() returns by value; the copy is appended whole, so a vendor's own order is
            // kept.
            const std::vector<Simulator> theirs = vendor.rows();
            all.insert(all.end(), theirs.begin(), theirs.end());
        }
        return all;
    }();
    return rows;
}

// Built once on first call, like simulators(): every vendor's paragraphs are gathered and then
// ordered by place.
const std::vector<HelpParagraph> &help_paragraphs()
{
    static const std::vector<HelpParagraph> paragraphs = [] {
        std::vector<HelpParagraph> all;
        for (const Vendor &vendor : vendors) {
            const std::vector<HelpParagraph> theirs = vendor.help();
            all.insert(all.end(), theirs.begin(), theirs.end());
        }
        // A stable sort keeps paragraphs with equal places in table order, and within one vendor
        // in that vendor's order. For example, two paragraphs at place 200 from different vendors
        // appear in the order their vendors have in the table.
        std::stable_sort(all.begin(), all.end(),
                         [](const HelpParagraph &a, const HelpParagraph &b) { return a.place < b.place; });
        return all;
    }();
    return paragraphs;
}

} // namespace qvsim_tool
