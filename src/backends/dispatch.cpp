// The family dispatch tables: which backend opens a device of each family and
// which decodes its dives. This is the one place that knows every backend;
// the device and parser bases find their rows through qv_device_backends()
// and qv_parser_backends().
#include "core/device-private.h"
#include "core/parser-private.h"

#include "backends/cochran/cochran_commander.h"
#include "backends/cochran/cochran_commander_parser.h"
#include "backends/cressi/cressi_edy.h"
#include "backends/cressi/cressi_edy_parser.h"
#include "backends/cressi/cressi_goa.h"
#include "backends/cressi/cressi_goa_parser.h"
#include "backends/cressi/cressi_leonardo.h"
#include "backends/cressi/cressi_leonardo_parser.h"
#include "backends/deepsix/deepsix_excursion.h"
#include "backends/deepsix/deepsix_excursion_parser.h"
#include "backends/atomics/atomics_cobalt.h"
#include "backends/atomics/atomics_cobalt_parser.h"
#include "backends/citizen/citizen_aqualand.h"
#include "backends/citizen/citizen_aqualand_parser.h"
#include "backends/deepblu/deepblu_cosmiq.h"
#include "backends/deepblu/deepblu_cosmiq_parser.h"
#include "backends/divesoft/divesoft_freedom.h"
#include "backends/divesoft/divesoft_freedom_parser.h"
#include "backends/divesystem/divesystem_idive.h"
#include "backends/divesystem/divesystem_idive_parser.h"
#include "backends/diverite/diverite_nitekq.h"
#include "backends/diverite/diverite_nitekq_parser.h"
#include "backends/halcyon/halcyon_symbios.h"
#include "backends/halcyon/halcyon_symbios_parser.h"
#include "backends/hw/hw_ostc.h"
#include "backends/hw/hw_ostc3.h"
#include "backends/hw/hw_ostc_parser.h"
#include "backends/mares/mares_darwin.h"
#include "backends/mares/mares_darwin_parser.h"
#include "backends/mares/mares_iconhd.h"
#include "backends/mares/mares_iconhd_parser.h"
#include "backends/mares/mares_nemo.h"
#include "backends/mares/mares_nemo_parser.h"
#include "backends/mares/mares_puck.h"
#include "backends/liquivision/liquivision_lynx.h"
#include "backends/liquivision/liquivision_lynx_parser.h"
#include "backends/mclean/mclean_extreme.h"
#include "backends/mclean/mclean_extreme_parser.h"
#include "backends/oceans/oceans_s1.h"
#include "backends/oceans/oceans_s1_parser.h"
#include "backends/oceanic/oceanic_atom2.h"
#include "backends/oceanic/oceanic_atom2_parser.h"
#include "backends/seac/seac_screen.h"
#include "backends/seac/seac_screen_parser.h"
#include "backends/reefnet/reefnet_sensus.h"
#include "backends/reefnet/reefnet_sensus_parser.h"
#include "backends/reefnet/reefnet_sensuspro.h"
#include "backends/reefnet/reefnet_sensuspro_parser.h"
#include "backends/reefnet/reefnet_sensusultra.h"
#include "backends/reefnet/reefnet_sensusultra_parser.h"
#include "backends/oceanic/oceanic_veo250.h"
#include "backends/oceanic/oceanic_veo250_parser.h"
#include "backends/oceanic/oceanic_vtpro.h"
#include "backends/oceanic/oceanic_vtpro_parser.h"
#include "backends/oceanic/pelagic_i330r.h"
#include "backends/shearwater/shearwater_petrel.h"
#include "backends/shearwater/shearwater_predator.h"
#include "backends/shearwater/shearwater_predator_parser.h"
#include "backends/sporasub/sporasub_sp2.h"
#include "backends/sporasub/sporasub_sp2_parser.h"
#include "backends/suunto/suunto_d9.h"
#include "backends/suunto/suunto_d9_parser.h"
#include "backends/suunto/suunto_eon.h"
#include "backends/suunto/suunto_eon_parser.h"
#include "backends/suunto/suunto_eonsteel.h"
#include "backends/suunto/suunto_eonsteel_parser.h"
#include "backends/suunto/suunto_solution.h"
#include "backends/suunto/suunto_solution_parser.h"
#include "backends/suunto/suunto_vyper.h"
#include "backends/suunto/suunto_vyper2.h"
#include "backends/suunto/suunto_vyper_parser.h"
#include "backends/tecdiving/tecdiving_divecomputereu.h"
#include "backends/tecdiving/tecdiving_divecomputereu_parser.h"
#include "backends/uwatec/uwatec_aladin.h"
#include "backends/uwatec/uwatec_memomouse.h"
#include "backends/uwatec/uwatec_memomouse_parser.h"
#include "backends/uwatec/uwatec_smart.h"
#include "backends/uwatec/uwatec_smart_parser.h"
#include "backends/zeagle/zeagle_n2ition3.h"

#include <array>

namespace {
namespace device_table {

// Rows of the dispatch table. A backend that lands replaces the nullptr of
// its row with its open operation (and includes its header above).
constexpr qv_device_backend_t plain(qv_family_t family, const char *name, qv_device_open_t open)
{
    // A row whose open operation takes no extra argument. open is set, open_extra is null and the
    // constant is 0, the pairing consistent() demands for kind none.
    return {family, name, qv_device_extra_t::none, open, nullptr, 0};
}

// A row whose open operation receives the extra argument marked as the model; the plain open slot
// stays null.
constexpr qv_device_backend_t with_model(qv_family_t family, const char *name, qv_device_open_extra_t open)
{
    return {family, name, qv_device_extra_t::model, nullptr, open, 0};
}

constexpr qv_device_backend_t with_constant(qv_family_t family, const char *name, qv_device_open_extra_t open,
                                            unsigned int constant)
{
    // Like with_model, but the row fixes the extra argument to constant. The Frog and OSTC 3 rows
    // share one open operation and differ only by 1 and 0.
    return {family, name, qv_device_extra_t::constant, nullptr, open, constant};
}

// One row per family, in ascending family order (the lookup relies on it).
constexpr std::array<qv_device_backend_t, 44> backends = {{
    plain(QV_FAMILY_SUUNTO_SOLUTION, "Suunto Solution", suunto_solution_device_open),
    plain(QV_FAMILY_SUUNTO_EON, "Suunto Eon", suunto_eon_device_open),
    plain(QV_FAMILY_SUUNTO_VYPER, "Suunto Vyper", suunto_vyper_device_open),
    plain(QV_FAMILY_SUUNTO_VYPER2, "Suunto Vyper 2", suunto_vyper2_device_open),
    with_model(QV_FAMILY_SUUNTO_D9, "Suunto D9", suunto_d9_device_open),
    with_model(QV_FAMILY_SUUNTO_EONSTEEL, "Suunto EON Steel", suunto_eonsteel_device_open),
    plain(QV_FAMILY_REEFNET_SENSUS, "Reefnet Sensus", reefnet_sensus_device_open),
    plain(QV_FAMILY_REEFNET_SENSUSPRO, "Reefnet Sensus Pro", reefnet_sensuspro_device_open),
    plain(QV_FAMILY_REEFNET_SENSUSULTRA, "Reefnet Sensus Ultra", reefnet_sensusultra_device_open),
    plain(QV_FAMILY_UWATEC_ALADIN, "Uwatec Aladin", uwatec_aladin_device_open),
    plain(QV_FAMILY_UWATEC_MEMOMOUSE, "Uwatec Memomouse", uwatec_memomouse_device_open),
    plain(QV_FAMILY_UWATEC_SMART, "Uwatec Smart", uwatec_smart_device_open),
    with_model(QV_FAMILY_OCEANIC_VTPRO, "Oceanic VT Pro", oceanic_vtpro_device_open),
    plain(QV_FAMILY_OCEANIC_VEO250, "Oceanic Veo 250", oceanic_veo250_device_open),
    with_model(QV_FAMILY_OCEANIC_ATOM2, "Oceanic Atom 2", oceanic_atom2_device_open),
    with_model(QV_FAMILY_PELAGIC_I330R, "Pelagic i330R", pelagic_i330r_device_open),
    plain(QV_FAMILY_MARES_NEMO, "Mares Nemo", mares_nemo_device_open),
    plain(QV_FAMILY_MARES_PUCK, "Mares Puck", mares_puck_device_open),
    with_model(QV_FAMILY_MARES_DARWIN, "Mares Darwin", mares_darwin_device_open),
    with_model(QV_FAMILY_MARES_ICONHD, "Mares Icon HD", mares_iconhd_device_open),
    plain(QV_FAMILY_HW_OSTC, "Heinrichs Weikamp OSTC", hw_ostc_device_open),
    with_constant(QV_FAMILY_HW_FROG, "Heinrichs Weikamp Frog", hw_ostc3_device_open, 1),
    with_constant(QV_FAMILY_HW_OSTC3, "Heinrichs Weikamp OSTC 3", hw_ostc3_device_open, 0),
    plain(QV_FAMILY_CRESSI_EDY, "Cressi Edy", cressi_edy_device_open),
    plain(QV_FAMILY_CRESSI_LEONARDO, "Cressi Leonardo", cressi_leonardo_device_open),
    plain(QV_FAMILY_CRESSI_GOA, "Cressi Goa", cressi_goa_device_open),
    plain(QV_FAMILY_ZEAGLE_N2ITION3, "Zeagle N2iTiON3", zeagle_n2ition3_device_open),
    plain(QV_FAMILY_ATOMICS_COBALT, "Atomic Aquatics Cobalt", atomics_cobalt_device_open),
    plain(QV_FAMILY_SHEARWATER_PREDATOR, "Shearwater Predator", shearwater_predator_device_open),
    with_model(QV_FAMILY_SHEARWATER_PETREL, "Shearwater Petrel", shearwater_petrel_device_open),
    plain(QV_FAMILY_DIVERITE_NITEKQ, "Dive Rite NiTek Q", diverite_nitekq_device_open),
    plain(QV_FAMILY_CITIZEN_AQUALAND, "Citizen Aqualand", citizen_aqualand_device_open),
    with_model(QV_FAMILY_DIVESYSTEM_IDIVE, "DiveSystem iDive", divesystem_idive_device_open),
    plain(QV_FAMILY_COCHRAN_COMMANDER, "Cochran Commander", cochran_commander_device_open),
    plain(QV_FAMILY_TECDIVING_DIVECOMPUTEREU, "Tecdiving DiveComputer.eu", tecdiving_divecomputereu_device_open),
    plain(QV_FAMILY_MCLEAN_EXTREME, "McLean Extreme", mclean_extreme_device_open),
    plain(QV_FAMILY_LIQUIVISION_LYNX, "Liquivision Lynx", liquivision_lynx_device_open),
    plain(QV_FAMILY_SPORASUB_SP2, "Sporasub SP2", sporasub_sp2_device_open),
    plain(QV_FAMILY_DEEPSIX_EXCURSION, "Deep Six Excursion", deepsix_excursion_device_open),
    plain(QV_FAMILY_SEAC_SCREEN, "Seac Screen", seac_screen_device_open),
    plain(QV_FAMILY_DEEPBLU_COSMIQ, "Deepblu Cosmiq", deepblu_cosmiq_device_open),
    plain(QV_FAMILY_OCEANS_S1, "Oceans S1", oceans_s1_device_open),
    plain(QV_FAMILY_DIVESOFT_FREEDOM, "Divesoft Freedom", divesoft_freedom_device_open),
    plain(QV_FAMILY_HALCYON_SYMBIOS, "Halcyon Symbios", halcyon_symbios_device_open),
}};

// Every row uses the operation its kind of argument calls for, and the rows
// stand in strictly ascending family order.
constexpr bool consistent(const std::array<qv_device_backend_t, 44> &table)
{
    // Runs at compile time through the static_assert below, so a malformed row stops the build
    // instead of misrouting a family at run time.
    for (size_t i = 0; i < table.size(); i++) {
        const qv_device_backend_t &row = table[i];
        // Every row must name a real family and carry a display name.
        if (row.family == QV_FAMILY_NULL || row.name == nullptr)
            return false;
        // The slot the row's kind does not use must be null: kind none leaves open_extra empty,
        // and the other kinds leave open empty.
        if (row.extra == qv_device_extra_t::none ? row.open_extra != nullptr : row.open != nullptr)
            return false;
        // Only constant rows may carry a nonzero constant; the other helpers always write 0.
        if (row.extra != qv_device_extra_t::constant && row.constant != 0)
            return false;
        // Using >= rejects a repeated family as well as a descending one, so each family has
        // exactly one row and the order is strictly ascending.
        if (i > 0 && table[i - 1].family >= row.family)
            return false;
    }
    return true;
}
// Adding a family means inserting its row in family order and raising the 44 in both the array
// type and consistent(); the parser table's family count must move with it.
static_assert(consistent(backends), "the device dispatch table is malformed");

} // namespace device_table
} // namespace

namespace {
namespace parser_table {

// Rows of the dispatch table. A parser that lands replaces the nullptr of
// its rows with its create operation (and includes its header above).
constexpr qv_parser_backend_t plain(qv_family_t family, const char *name, qv_parser_create_t create)
{
    // An any-model row whose create takes no extra argument: create is set, create_extra is null
    // and the constant is 0.
    return {family, QV_PARSER_ANY_MODEL, name, qv_parser_extra_t::none, create, nullptr, 0};
}

constexpr qv_parser_backend_t with_model(qv_family_t family, const char *name, qv_parser_create_extra_t create)
{
    // An any-model row whose create receives the extra argument marked as the model.
    return {family, QV_PARSER_ANY_MODEL, name, qv_parser_extra_t::model, nullptr, create, 0};
}

constexpr qv_parser_backend_t with_constant(qv_family_t family, const char *name,
                                            qv_parser_create_extra_t create, unsigned int constant)
{
    // An any-model row with the extra argument fixed. The Eon parser gets 0 from the Eon family's
    // row and 1 from the Vyper family's model 1 row.
    return {family, QV_PARSER_ANY_MODEL, name, qv_parser_extra_t::constant, nullptr, create, constant};
}

// A row that serves one model of its family only; it stands before the
// family's general row.
constexpr qv_parser_backend_t for_model(unsigned int model, qv_parser_backend_t row)
{
    // Works on the copy passed by value, so the wrapped row keeps its name, kind, operations and
    // constant and only narrows to one model.
    row.model = model;
    return row;
}

// Grouped by family in ascending family order; within a family the rows for
// one model come first and a row for any model closes the group.
constexpr std::array<qv_parser_backend_t, 47> backends = {{
    plain(QV_FAMILY_SUUNTO_SOLUTION, "Suunto Solution", suunto_solution_parser_create),
    with_constant(QV_FAMILY_SUUNTO_EON, "Suunto Eon", suunto_eon_parser_create, 0),
    // The Spyder (model 1) of the Vyper family stores its dives in the Eon format.
    for_model(1, with_constant(QV_FAMILY_SUUNTO_VYPER, "Suunto Eon", suunto_eon_parser_create, 1)),
    plain(QV_FAMILY_SUUNTO_VYPER, "Suunto Vyper", suunto_vyper_parser_create),
    with_model(QV_FAMILY_SUUNTO_VYPER2, "Suunto D9", suunto_d9_parser_create),
    with_model(QV_FAMILY_SUUNTO_D9, "Suunto D9", suunto_d9_parser_create),
    with_model(QV_FAMILY_SUUNTO_EONSTEEL, "Suunto EON Steel", suunto_eonsteel_parser_create),
    plain(QV_FAMILY_REEFNET_SENSUS, "Reefnet Sensus", reefnet_sensus_parser_create),
    plain(QV_FAMILY_REEFNET_SENSUSPRO, "Reefnet Sensus Pro", reefnet_sensuspro_parser_create),
    plain(QV_FAMILY_REEFNET_SENSUSULTRA, "Reefnet Sensus Ultra", reefnet_sensusultra_parser_create),
    plain(QV_FAMILY_UWATEC_ALADIN, "Uwatec Memomouse", uwatec_memomouse_parser_create),
    plain(QV_FAMILY_UWATEC_MEMOMOUSE, "Uwatec Memomouse", uwatec_memomouse_parser_create),
    with_model(QV_FAMILY_UWATEC_SMART, "Uwatec Smart", uwatec_smart_parser_create),
    with_model(QV_FAMILY_OCEANIC_VTPRO, "Oceanic VT Pro", oceanic_vtpro_parser_create),
    with_model(QV_FAMILY_OCEANIC_VEO250, "Oceanic Veo 250", oceanic_veo250_parser_create),
    // The Genesis React Pro White (0x4354) stores its dives in the Veo 250 format.
    for_model(0x4354, with_model(QV_FAMILY_OCEANIC_ATOM2, "Oceanic Veo 250", oceanic_veo250_parser_create)),
    with_model(QV_FAMILY_OCEANIC_ATOM2, "Oceanic Atom 2", oceanic_atom2_parser_create),
    for_model(0x4354, with_model(QV_FAMILY_PELAGIC_I330R, "Oceanic Veo 250", oceanic_veo250_parser_create)),
    with_model(QV_FAMILY_PELAGIC_I330R, "Oceanic Atom 2", oceanic_atom2_parser_create),
    with_model(QV_FAMILY_MARES_NEMO, "Mares Nemo", mares_nemo_parser_create),
    with_model(QV_FAMILY_MARES_PUCK, "Mares Nemo", mares_nemo_parser_create),
    with_model(QV_FAMILY_MARES_DARWIN, "Mares Darwin", mares_darwin_parser_create),
    with_model(QV_FAMILY_MARES_ICONHD, "Mares Icon HD", mares_iconhd_parser_create),
    plain(QV_FAMILY_HW_OSTC, "Heinrichs Weikamp OSTC", hw_ostc_parser_create),
    with_model(QV_FAMILY_HW_FROG, "Heinrichs Weikamp OSTC 3", hw_ostc3_parser_create),
    with_model(QV_FAMILY_HW_OSTC3, "Heinrichs Weikamp OSTC 3", hw_ostc3_parser_create),
    with_model(QV_FAMILY_CRESSI_EDY, "Cressi Edy", cressi_edy_parser_create),
    with_model(QV_FAMILY_CRESSI_LEONARDO, "Cressi Leonardo", cressi_leonardo_parser_create),
    plain(QV_FAMILY_CRESSI_GOA, "Cressi Goa", cressi_goa_parser_create),
    with_model(QV_FAMILY_ZEAGLE_N2ITION3, "Cressi Edy", cressi_edy_parser_create),
    plain(QV_FAMILY_ATOMICS_COBALT, "Atomic Aquatics Cobalt", atomics_cobalt_parser_create),
    with_model(QV_FAMILY_SHEARWATER_PREDATOR, "Shearwater Predator", shearwater_predator_parser_create),
    with_model(QV_FAMILY_SHEARWATER_PETREL, "Shearwater Petrel", shearwater_petrel_parser_create),
    plain(QV_FAMILY_DIVERITE_NITEKQ, "Dive Rite NiTek Q", diverite_nitekq_parser_create),
    plain(QV_FAMILY_CITIZEN_AQUALAND, "Citizen Aqualand", citizen_aqualand_parser_create),
    with_model(QV_FAMILY_DIVESYSTEM_IDIVE, "DiveSystem iDive", divesystem_idive_parser_create),
    with_model(QV_FAMILY_COCHRAN_COMMANDER, "Cochran Commander", cochran_commander_parser_create),
    plain(QV_FAMILY_TECDIVING_DIVECOMPUTEREU, "Tecdiving DiveComputer.eu", tecdiving_divecomputereu_parser_create),
    plain(QV_FAMILY_MCLEAN_EXTREME, "McLean Extreme", mclean_extreme_parser_create),
    with_model(QV_FAMILY_LIQUIVISION_LYNX, "Liquivision Lynx", liquivision_lynx_parser_create),
    plain(QV_FAMILY_SPORASUB_SP2, "Sporasub SP2", sporasub_sp2_parser_create),
    plain(QV_FAMILY_DEEPSIX_EXCURSION, "Deep Six Excursion", deepsix_excursion_parser_create),
    with_model(QV_FAMILY_SEAC_SCREEN, "Seac Screen", seac_screen_parser_create),
    plain(QV_FAMILY_DEEPBLU_COSMIQ, "Deepblu Cosmiq", deepblu_cosmiq_parser_create),
    plain(QV_FAMILY_OCEANS_S1, "Oceans S1", oceans_s1_parser_create),
    plain(QV_FAMILY_DIVESOFT_FREEDOM, "Divesoft Freedom", divesoft_freedom_parser_create),
    plain(QV_FAMILY_HALCYON_SYMBIOS, "Halcyon Symbios", halcyon_symbios_parser_create),
}};

// Every row uses the operation its kind of argument calls for; families are
// in ascending order; each family's group ends with a row for any model, so
// that every model of a known family finds a row.
constexpr bool consistent(const std::array<qv_parser_backend_t, 47> &table)
{
    // Counts family groups, one for each any-model row that closes a group.
    size_t families = 0;
    for (size_t i = 0; i < table.size(); i++) {
        const qv_parser_backend_t &row = table[i];
        if (row.family == QV_FAMILY_NULL || row.name == nullptr)
            return false;
        if (row.extra == qv_parser_extra_t::none ? row.create_extra != nullptr : row.create != nullptr)
            return false;
        if (row.extra != qv_parser_extra_t::constant && row.constant != 0)
            return false;
        // Unlike the device table, equal families may follow one another, since a family can have
        // several rows; only a descending order is refused.
        if (i > 0 && table[i - 1].family > row.family)
            return false;
        // A row closes its family when it is the table's last row or the next row belongs to
        // another family, and exactly these rows must be any-model. Model rows therefore come
        // first, as the Vyper model 1 row precedes the plain Vyper row, and no family can hold two
        // any-model rows.
        bool last_of_family = i + 1 == table.size() || table[i + 1].family != row.family;
        if (last_of_family != (row.model == QV_PARSER_ANY_MODEL))
            return false;
        if (last_of_family)
            families++;
    }
    // 44 groups, the same count as the device table's rows; the 47 rows are those groups plus
    // three model rows (Vyper model 1, and model 0x4354 of Atom 2 and of i330R).
    return families == 44;
}
// A row that breaks any of these rules fails the build with this message.
static_assert(consistent(backends), "the parser dispatch table is malformed");

} // namespace parser_table
} // namespace

// The span views the static table, so it stays valid for the life of the program; its rows come in
// the ascending family order that consistent() enforces.
std::span<const qv_device_backend_t> qv_device_backends()
{
    return device_table::backends;
}

// The span views the static table, so it stays valid for the life of the program. Because model
// rows stand before their family's any-model row, a front-to-back scan meets a model's own row
// before the general one.
std::span<const qv_parser_backend_t> qv_parser_backends()
{
    return parser_table::backends;
}
