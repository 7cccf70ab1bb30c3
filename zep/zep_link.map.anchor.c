/* The shared library is made of the subsystem archives; this unit only gives
 * the target a source of its own. */
typedef int zep_link_anchor_unused;
