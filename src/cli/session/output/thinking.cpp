#include "cli/session/output/thinking.hpp"

#include <cstdlib>
#include <random>

#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "store/config/config.hpp"
#include "term/spinner.hpp"

namespace nuvex::cli::output {
namespace {

// Forty phrases of our own on one theme, then the common table.
constexpr std::array<std::string_view, 208> kPhrases = {
    "Charting unknown waters",
    "Hoisting the mainsail",
    "Reading the stars",
    "Trimming the sails",
    "Plotting a course",
    "Sounding the depths",
    "Coiling the ropes",
    "Checking the compass",
    "Scanning the horizon",
    "Weighing the anchor",
    "Mending the nets",
    "Tacking into wind",
    "Polishing the brass",
    "Swabbing the deck",
    "Consulting sea charts",
    "Riding the swell",
    "Catching the tide",
    "Signalling the lighthouse",
    "Tying bowline knots",
    "Logging the voyage",
    "Following the current",
    "Spotting distant gulls",
    "Steering by starlight",
    "Measuring the knots",
    "Raising the flags",
    "Lowering the jib",
    "Bailing the bilge",
    "Calling all hands",
    "Navigating the shoals",
    "Rounding the cape",
    "Dodging the reefs",
    "Watching the barometer",
    "Stowing the cargo",
    "Hauling the lines",
    "Chasing trade winds",
    "Greeting the harbour master",
    "Sighting the coastline",
    "Sealing the hatches",
    "Reefing the topsail",
    "Docking at dawn",
    "Consulting the digital oracle",
    "Summoning binary spirits",
    "Reticulating splines",
    "Calculating meaning of life",
    "Traversing neural pathways",
    "Untangling spaghetti code",
    "Mining thought gems",
    "Defragmenting brain bits",
    "Compiling wisdom",
    "Debugging reality",
    "Optimizing thought processes",
    "Scanning parallel universes",
    "Reorganizing bits and bytes",
    "Calibrating neural networks",
    "Charging creativity cells",
    "Indexing imagination",
    "Parsing possibilities",
    "Buffering brilliance",
    "Loading clever responses",
    "Generating witty remarks",
    "Synthesizing solutions",
    "Applying machine learning",
    "Calculating quantum states",
    "Analyzing algorithms",
    "Decoding human intent",
    "Exploring solution space",
    "Gathering computational momentum",
    "Initializing clever mode",
    "Juggling variables",
    "Knitting neural networks",
    "Learning at light speed",
    "Navigating knowledge graphs",
    "Orchestrating outputs",
    "Pondering possibilities",
    "Reading between the lines",
    "Searching solution space",
    "Training thought vectors",
    "Unfolding understanding",
    "Validating variables",
    "Weaving wisdom web",
    "Yielding insights",
    "Zooming through zettabytes",
    "Baking fresh ideas",
    "Charging creativity crystals",
    "Dancing with data",
    "Enchanting electrons",
    "Folding thought origami",
    "Growing solution trees",
    "Harmonizing heuristics",
    "Inspiring innovations",
    "Jazzing up algorithms",
    "Kindling knowledge",
    "Levitating logic gates",
    "Manifesting solutions",
    "Nurturing neural nets",
    "Optimizing outcomes",
    "Painting with pixels",
    "Questioning bits",
    "Recycling random thoughts",
    "Serenading semiconductors",
    "Taming tensors",
    "Unlocking understanding",
    "Visualizing vectors",
    "Wrangling widgets",
    "Yodeling yaml",
    "Aligning artificial awareness",
    "Bootstrapping brain bytes",
    "Contemplating code conundrums",
    "Distilling digital dreams",
    "Energizing electron engines",
    "Fabricating future frameworks",
    "Generating genius guidelines",
    "Harmonizing hardware helpers",
    "Illuminating input insights",
    "Kindling knowledge kernels",
    "Linking logical lattices",
    "Materializing memory maps",
    "Navigating neural nodes",
    "Orchestrating output oracles",
    "Pioneering program paths",
    "Quantifying quantum queries",
    "Refactoring reality routines",
    "Synchronizing system states",
    "Transforming thought threads",
    "Unifying understanding units",
    "Vectorizing virtual visions",
    "Weaving wisdom wavelengths",
    "Yielding yaml yearnings",
    "Brewing binary brilliance",
    "Crafting code crystals",
    "Designing data dreams",
    "Encoding ethereal elements",
    "Filtering function flows",
    "Gathering gigabyte galaxies",
    "Hashing hope hypotheses",
    "Igniting innovation ions",
    "Joining joy journals",
    "Knitting knowledge knots",
    "Launching logic loops",
    "Merging memory matrices",
    "Nourishing neural networks",
    "Ordering output orbits",
    "Processing pattern particles",
    "Rendering reality rays",
    "Streaming syntax stars",
    "Threading thought theories",
    "Updating understanding units",
    "Validating virtual vectors",
    "Warming wisdom waves",
    "Examining electron echoes",
    "Yoking yesterday yields",
    "Assembling algorithm arrays",
    "Balancing binary bridges",
    "Calculating cosmic codes",
    "Debugging dream drivers",
    "Encrypting ethereal edges",
    "Formatting future frames",
    "Growing gradient gardens",
    "Harvesting hash harmonies",
    "Importing insight ions",
    "Keeping kernel keys",
    "Linking lambda loops",
    "Mapping memory mazes",
    "Normalizing neural nodes",
    "Organizing output oceans",
    "Parsing pattern paths",
    "Sampling syntax streams",
    "Testing thought threads",
    "Validating virtual vectors",
    "Examining electron echoes",
    "Accelerating abstract algebras",
    "Buffering binary bubbles",
    "Caching cosmic calculations",
    "Deploying digital dreams",
    "Evolving ethereal entities",
    "Calculating response probabilities",
    "Updating knowledge graphs",
    "Processing neural feedback",
    "Exploring decision trees",
    "Measuring semantic distance",
    "Connecting synaptic pathways",
    "Evaluating response options",
    "Scanning memory banks",
    "Simulating future outcomes",
    "Adjusting confidence weights",
    "Mapping context vectors",
    "Balancing response parameters",
    "Running inference engines",
    "Optimizing memory usage",
    "Merging knowledge streams",
    "Calibrating response tone",
    "Analyzing input patterns",
    "Processing feedback loops",
    "Measuring response quality",
    "Scanning information matrices",
    "Processing user intent",
    "Measuring response coherence",
    "Exploring solution paths",
    "Processing context clues",
    "Scanning memory circuits",
    "Building response chains",
    "Analyzing conversation flow",
    "Processing temporal data",
    "Exploring concept spaces",
    "Processing memory streams",
    "Evaluating logical paths",
    "Building thought graphs",
    "Scanning neural pathways",
};

thread_local ThinkingIndicator THINKING;

}  // namespace

ThinkingIndicator::ThinkingIndicator() = default;
ThinkingIndicator::~ThinkingIndicator() = default;

void ThinkingIndicator::show() {
  std::string hint = term::paint_for(term::Stream::Err, term::Style{}.dim(), "(Ctrl+C to interrupt)");
  auto random = config::Config::global().get_param<bool>("RANDOM_THINKING_MESSAGES");
  std::string message = (random && !*random ? std::string("Thinking") : get_random_thinking_message()) + "...  " + hint;
  // The old spinner goes without a final message; its destructor clears its line.
  spinner_.reset();
  spinner_ = std::make_unique<term::Spinner>();
  spinner_->start(std::move(message));
}

void ThinkingIndicator::hide() {
  if (!spinner_) return;
  auto spinner = std::move(spinner_);
  spinner->stop();
}

bool ThinkingIndicator::running() const { return spinner_ != nullptr; }

void ThinkingIndicator::set_message(std::string message) {
  if (spinner_) spinner_->set_message(std::move(message));
}

void show_thinking() {
  if (stdout_is_terminal()) THINKING.show();
}

void hide_thinking() {
  if (stdout_is_terminal()) THINKING.hide();
}

void set_thinking_message(std::string_view message) {
  if (stdout_is_terminal() && THINKING.running()) THINKING.set_message(clean_terminal_text(message));
}

bool is_showing_thinking() { return THINKING.running(); }

bool should_show_thinking() {
  if (std::getenv("NUVEX_CLI_SHOW_THINKING") != nullptr) return stdout_is_terminal();
  auto configured = config::Config::global().get_param<bool>("NUVEX_CLI_SHOW_THINKING");
  return configured && *configured && stdout_is_terminal();
}

const std::array<std::string_view, 208>& thinking_phrases() { return kPhrases; }

std::string get_random_thinking_message() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kPhrases.size() - 1);
  return std::string(kPhrases[pick(generator)]);
}

}  // namespace nuvex::cli::output
